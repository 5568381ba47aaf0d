# Sourced: the interpreters vandrel is built and tested for, as "tag path" lines.
# CPython 3.10 from pyenv is the primary target; /usr/bin/python3 is Debian's own 3.11.
vandrel_interpreters() {
  local py310
  if py310=$(PYENV_VERSION=3.10.13 pyenv which python3.10 2>/dev/null); then
    echo "py310 $py310"
  else
    echo "CPython 3.10 (pyenv 3.10.13) not found" >&2
    return 1
  fi
  echo "py311 /usr/bin/python3"
}

# Debian's pure-Python test tools (pytest, pefile, pyelftools, hypothesis) for a non-Debian
# interpreter: appended, so that the interpreter's own packages win.
vandrel_pythonpath() {
  echo "${PYTHONPATH:+$PYTHONPATH:}/usr/lib/python3/dist-packages"
}

# pip's flag for Debian's externally managed system interpreter.
vandrel_pip_flags() {
  case "$1" in
    /usr/bin/*) echo "--break-system-packages" ;;
  esac
}

# Further CPython versions the module must compile for, when pyenv has them: "tag path" lines.
vandrel_compile_only_interpreters() {
  local v py
  for v in 3.12 3.13; do
    if py=$(PYENV_VERSION=$(pyenv versions --bare 2>/dev/null | grep -m1 "^$v\\.") pyenv which "python$v" 2>/dev/null); then
      echo "py${v/./} $py"
    fi
  done
}
