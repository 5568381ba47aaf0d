#!/usr/bin/env bash
# Installs what building and testing vandrel needs, from Debian's packages only.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  python3 python3-dev python3-pip
  libtbb-dev libabsl-dev libsodium-dev
  googletest libgtest-dev libbenchmark-dev
  python3-pytest python3-exceptiongroup python3-hypothesis
  python3-pefile python3-pyelftools
  binutils
  gcc-mingw-w64-x86-64 gcc-mingw-w64-i686
  grub-efi-amd64-signed shim-helpers-amd64-signed
  python3-tqdm python3-distributed python3-mypy
  gcc-multilib libc6-dbg libc6-dev-s390x-cross libc6-dev-powerpc-cross
  python3-matplotlib linux-perf valgrind
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
