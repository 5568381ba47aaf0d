// analyze_path: type detection, whole-file read, inspection, entropy and score.
#include "file_analysis/file_analysis.h"

#include "elf_parser/elf_parser.h"
#include "file_analysis/entropy.h"
#include "file_analysis/file_io.h"
#include "heuristics/heuristics.h"
#include "pe_parser/pe_parser.h"

namespace vandrel {
namespace {

// Every failure after type detection, whether a read error or a parser rejection, is reported as
// RuntimeError carrying the underlying message.
AnalysisError runtime_error(std::string message) {
  return AnalysisError{ExceptionKind::runtime_error, std::move(message)};
}

Result<FileAnalysis, AnalysisError> analyze_pe(std::string path, const FileBuffer& buffer) {
  auto inspection_or_err = inspect_pe(buffer);
  if (!inspection_or_err) return runtime_error(std::move(inspection_or_err).error().message);
  PeInspection& pe = *inspection_or_err;

  FileAnalysis record;
  record.path = std::move(path);
  record.file_type = "PE";
  // The same counts calculate_entropy(buffer) would take, gathered by inspect_pe.
  record.entropy = entropy_from_counts(pe.file_byte_counts, buffer.size());
  // max_section_entropy starts at 0.0, so it stays 0.0 when there are no sections or none has a
  // positive entropy.
  for (double section_entropy : pe.section_entropies) {
    if (section_entropy > record.max_section_entropy) record.max_section_entropy = section_entropy;
  }
  // The import count is read here, before the vector is moved into the record below; swapping
  // these steps would score an empty list.
  record.threat_score = calculate_pe_threat_score(record.entropy, pe.suspicious_imports.size(),
                                                  pe.section_count);
  record.suspicious_indicators = std::move(pe.suspicious_imports);
  record.import_count = pe.import_count;
  record.export_count = pe.export_count;
  record.section_count = pe.section_count;
  return record;
}

Result<FileAnalysis, AnalysisError> analyze_elf(std::string path, const FileBuffer& buffer) {
  auto inspection_or_err = inspect_elf(buffer);
  if (!inspection_or_err) return runtime_error(std::move(inspection_or_err).error().message);
  ElfInspection& elf = *inspection_or_err;

  FileAnalysis record;
  record.path = std::move(path);
  record.file_type = "ELF";
  // Unlike the PE path, this makes a second pass over the whole buffer to count bytes.
  record.entropy = calculate_entropy(buffer);
  // As above, the symbol count is taken before suspicious_symbols is moved out.
  record.threat_score = calculate_elf_threat_score(record.entropy, elf.suspicious_symbols.size(),
                                                   elf.symbol_count);
  record.suspicious_indicators = std::move(elf.suspicious_symbols);
  // Import, export and section counts and max_section_entropy keep their zero defaults for ELF.
  return record;
}

}  // namespace

Result<FileAnalysis, AnalysisError> analyze_path(std::string path) {
  // A file that cannot be opened or read for its magic comes back unknown, giving ValueError
  // rather than RuntimeError.
  const FileType type = detect_file_type(path);
  if (type == FileType::unknown) {
    return AnalysisError{ExceptionKind::value_error, UNSUPPORTED_FILE_TYPE_MESSAGE};
  }
  auto buffer_or_err = read_whole_file(path);
  if (!buffer_or_err) return runtime_error(std::move(buffer_or_err).error().message);
  if (type == FileType::pe) return analyze_pe(std::move(path), *buffer_or_err);
  // Every type that is neither PE nor unknown takes the ELF path.
  return analyze_elf(std::move(path), *buffer_or_err);
}

}  // namespace vandrel
