// Printable-string extraction from any file and the classification of the strings found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"

namespace vandrel {

// The fewest characters a printable run needs to count as a string, in both encodings.
inline constexpr std::size_t MIN_STRING_LENGTH = 4;

// Markers searched for anywhere in the lowercased string, in test order.
inline constexpr std::array<std::string_view, 3> URL_MARKERS = {"http://", "https://", "ftp://"};
inline constexpr std::array<std::string_view, 3> REGISTRY_MARKERS = {"hkey_", "\\registry\\",
                                                                     "software\\"};
inline constexpr std::array<std::string_view, 3> PATH_MARKERS = {":\\", "/usr/", "/etc/"};

// Searched for in this order in the lowercased string; the first one found settles it.
inline constexpr std::array<std::string_view, 34> SUSPICIOUS_KEYWORDS = {
    "cmd",        "powershell", "eval",         "exec",       "system",       "shell",
    "download",   "upload",     "exploit",      "payload",    "inject",       "allocate",
    "virtualalloc", "createremotethread", "keylog", "screenshot", "webcam",   "ransomware",
    "encrypt",    "bitcoin",    "wallet",       "miner",      "cryptonight",  "monero",
    "privilege",  "admin",      "root",         "bypass",     "disable",      "defender",
    "firewall",   "antivirus",  "sandbox",      "vm",
};

// A string is tested for Base64-like text only from this length on, and passes when the share
// of Base64 alphabet characters (with '=') is strictly above ENCODED_MIN_SHARE.
inline constexpr std::size_t ENCODED_MIN_LENGTH = 20;
inline constexpr double ENCODED_MIN_SHARE = 0.9;

// SipHash-1-3 under a key drawn per set, so that a crafted file cannot choose strings that
// collide: the bucket of a string is unpredictable without the key.
class SeededStringHash {
 public:
  using is_transparent = void;

  // Draws a fresh key from std::random_device.
  SeededStringHash();
  SeededStringHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  // Not noexcept on purpose: libstdc++ then keeps each element's hash in its node, so lookups
  // compare hashes before touching string bytes and rehashing never rehashes a string.
  std::size_t operator()(std::string_view text) const;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

// The distinct strings of a file; equal means byte-equal, so letter case matters.
using UniqueStrings = std::unordered_set<std::string, SeededStringHash, std::equal_to<>>;

struct StringAnalysisResult {
  std::vector<std::string> urls;
  std::vector<std::string> ips;
  std::vector<std::string> registry_keys;
  std::vector<std::string> suspicious_strings;
  std::vector<std::string> file_paths;
  std::uint64_t encoded_strings = 0;
  std::uint64_t total_strings = 0;
};

// Runs of at least MIN_STRING_LENGTH printable bytes (0x20..0x7E), in buffer order, duplicates
// kept.
std::vector<std::string> extract_ascii_strings(std::span<const std::uint8_t> data);

// Runs of at least MIN_STRING_LENGTH UTF-16LE code units 0x0020..0x007E, each stored as its low
// byte, in buffer order, duplicates kept. A failed code unit moves on by one byte, so text at odd
// offsets is found; the last byte of the buffer never starts a code unit.
std::vector<std::string> extract_utf16le_strings(std::span<const std::uint8_t> data);

// The distinct strings of both scans: the one-byte runs first, then the UTF-16LE runs.
UniqueStrings collect_unique_strings(std::span<const std::uint8_t> data);

// Sorts every string of `unique` into the report's categories; total_strings is unique.size().
StringAnalysisResult classify_strings(const UniqueStrings& unique);

// True when the whole of `text` is four full-stop-separated decimal octets, each an optional '+'
// and one or more digits worth at most 255.
bool is_ipv4_address(std::string_view text);

// True when `text` has at least ENCODED_MIN_LENGTH bytes, a length that is a multiple of 4 and
// more than ENCODED_MIN_SHARE of its bytes in the Base64 alphabet or '='.
bool looks_encoded(std::string_view text);

// Reads the whole file at `path` and classifies its distinct printable strings. Fails only when
// the file cannot be read, with the operating-system error text.
Result<StringAnalysisResult> extract_strings(const std::string& path);

}  // namespace vandrel
