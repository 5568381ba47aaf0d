// Printable-string extraction from any file and the classification of the strings found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/large_buffer.h"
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
    "cmd", "powershell", "eval", "exec", "system", "shell", "download", "upload", "exploit",
    "payload", "inject", "allocate", "virtualalloc", "createremotethread", "keylog", "screenshot",
    "webcam", "ransomware", "encrypt", "bitcoin", "wallet", "miner", "cryptonight", "monero",
    "privilege", "admin", "root", "bypass", "disable", "defender", "firewall", "antivirus",
    "sandbox", "vm",
};

// A string is tested for Base64-like text only from this length on, and passes when the share
// of Base64 alphabet characters (with '=') is strictly above ENCODED_MIN_SHARE.
inline constexpr std::size_t ENCODED_MIN_LENGTH = 20;
inline constexpr double ENCODED_MIN_SHARE = 0.9;

// libsodium's keyed short-input hash (SipHash-2-4) under a key drawn for each set, so that a
// crafted file cannot choose strings that collide: where a string lands in the table is
// unpredictable without the key.
class SeededStringHash {
 public:
  // Draws a fresh key from std::random_device.
  SeededStringHash();
  SeededStringHash(std::uint64_t k0, std::uint64_t k1);

  std::size_t operator()(std::string_view text) const noexcept;

 private:
  std::array<unsigned char, 16> key_;
};

// Strings stored one after another as records, each its length (LEB128) then its bytes, in
// blocks taken from the large-buffer resource: a record is named by one pointer, and the
// records are read back in the order they were written without a separate list.
class StringArena {
 public:
  StringArena() = default;
  ~StringArena();
  StringArena(StringArena&& other) noexcept;
  StringArena& operator=(StringArena&& other) noexcept;
  StringArena(const StringArena&) = delete;
  StringArena& operator=(const StringArena&) = delete;

  // Sizes the next block to be allocated (at least); big blocks are huge-page mappings.
  void plan_next_block(std::size_t bytes) { next_block_ = bytes; }
  // Copies `text` into a new record and returns the record.
  const char* add(std::string_view text);
  static std::string_view text_of(const char* record);

  // Calls visit(std::string_view) for every record, in the order they were added.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const Block& block : blocks_) {
      for (const char* record = block.data; record < block.data + block.used;) {
        const std::string_view text = text_of(record);
        visit(text);
        record = text.data() + text.size();
      }
    }
  }

 private:
  struct Block {
    char* data;
    std::size_t size;
    std::size_t used;
  };
  void release() noexcept;

  std::vector<Block> blocks_;
  std::size_t next_block_ = 64 * 1024;
};

// The distinct strings of a file; equal means byte-equal, so letter case matters. The set owns
// its strings: their bytes live in one arena, so a set of many short strings costs no allocation
// per string, is released in one piece and is visited in the order the strings were added,
// front to back through the arena. The table is open-addressed and holds one record pointer a
// slot (8 bytes); a lookup is hashed once, ahead of time, and reads a stored string only when
// its hash tag agrees. The table is a large allocation for big files, on huge pages: nearly every
// lookup of a big set lands on a page the TLB does not hold.
class UniqueStrings {
 public:
  // A string with its hash under this set's key.
  struct Entry {
    std::string_view text;
    std::size_t hash;
  };

  UniqueStrings();

  Entry entry(std::string_view text) const { return {text, hash_(text)}; }
  // Starts loading the table slots that `entry` would probe, ahead of its insert.
  void prefetch(const Entry& entry) const { set_.prefetch(entry); }
  // Adds a copy of the text unless an equal string is present; true when it was added.
  bool insert(const Entry& entry);
  bool insert(std::string_view text) { return insert(entry(text)); }
  // Makes room for `count` strings. Before the first insert it also sizes the arena's first
  // block for strings of typical length, which makes it a large (huge-page) block for big files.
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }

  // Calls visit(std::string_view) for every string, in the order they were added.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    arena_.for_each(visit);
  }

 private:
  // The table holds record pointers only; a lookup brings its hash along. Only growth hashes
  // the stored strings again.
  struct RecordHash {
    using is_transparent = void;
    SeededStringHash hash;
    std::size_t operator()(const char* record) const noexcept {
      return hash(StringArena::text_of(record));
    }
    std::size_t operator()(const Entry& entry) const noexcept { return entry.hash; }
  };
  // Records are distinct strings, so two records are equal exactly when they are the same one.
  struct RecordEqual {
    using is_transparent = void;
    bool operator()(const char* a, const char* b) const noexcept { return a == b; }
    bool operator()(const char* stored, const Entry& entry) const noexcept {
      return StringArena::text_of(stored) == entry.text;
    }
    bool operator()(const Entry& entry, const char* stored) const noexcept {
      return StringArena::text_of(stored) == entry.text;
    }
  };

  SeededStringHash hash_;
  StringArena arena_;
  absl::flat_hash_set<const char*, RecordHash, RecordEqual, LargeBufferAllocator<const char*>>
      set_;
  std::size_t size_ = 0;
};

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
