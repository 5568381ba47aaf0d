// batch_analyze: paths are converted on the calling thread, analysed by pool workers that never
// touch a Python object, and wrapped on the calling thread once the pool is done.
#include "python_bindings/batch.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <optional>
#include <string>
#include <vector>

#include "file_analysis/file_analysis.h"
#include "python_bindings/calling.h"
#include "python_bindings/py_ref.h"
#include "python_bindings/result_classes.h"

namespace vandrel {
namespace {

constexpr const char* FUNCTION = "batch_analyze";
constexpr const char* PARAMETER = "paths";

// Converts the whole argument before any file is touched. Sets the Python error and returns
// nullopt at the first unusable element.
std::optional<std::vector<std::string>> convert_paths(PyObject* paths) {
  if (PyUnicode_Check(paths)) {
    PyErr_SetString(PyExc_TypeError,
                    "a str cannot be taken as the list of paths; pass a list of str");
    return std::nullopt;
  }
  if (!PySequence_Check(paths)) {
    set_conversion_error(paths, "Sequence");
    return std::nullopt;
  }
  std::vector<std::string> converted;
  Py_ssize_t length = PySequence_Size(paths);
  if (length < 0) {
    PyErr_Clear();  // a sequence that cannot report its length is still iterated
  } else {
    converted.reserve(static_cast<std::size_t>(length));
  }
  PyRef iterator(PyObject_GetIter(paths));
  if (!iterator) return std::nullopt;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    std::optional<std::string> path = convert_to_utf8(item.get());
    if (!path) return std::nullopt;
    converted.push_back(std::move(*path));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return converted;
}

using Piece = std::vector<FileAnalysis>;
using PieceChain = std::vector<Piece>;

// Order-preserving parallel map of analyze_path over `paths`; failed paths are dropped. A fault on
// a worker is rethrown here once the pool has stopped working on the call.
std::vector<FileAnalysis> analyze_all(const std::vector<std::string>& paths) {
  // The calling thread's arena: the process-wide default one, with one worker per logical
  // processor, unless the caller is itself running inside an arena.
  (void)tbb::this_task_arena::max_concurrency();
  PieceChain chain = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, paths.size(), 1), PieceChain{},
        [&](const tbb::blocked_range<std::size_t>& range, PieceChain chain) {
          Piece piece;
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            auto record_or_err = analyze_path(paths[i]);
            if (record_or_err) piece.push_back(std::move(*record_or_err));
          }
          if (!piece.empty()) chain.push_back(std::move(piece));
          return chain;
        },
        [](PieceChain left, PieceChain right) {
          // The left half's records come first.
          for (Piece& piece : right) left.push_back(std::move(piece));
          return left;
        });

  std::size_t total = 0;
  for (const Piece& piece : chain) total += piece.size();
  std::vector<FileAnalysis> records;
  records.reserve(total);
  for (Piece& piece : chain) {
    for (FileAnalysis& record : piece) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

PyObject* module_batch_analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  return fault_guard([&]() -> PyObject* {
    PyObject* argument = bind_single_argument(FUNCTION, PARAMETER, args, nargs, kwnames);
    if (argument == nullptr) return nullptr;
    std::optional<std::vector<std::string>> paths = convert_paths(argument);
    if (!paths) {
      prefix_type_error(PARAMETER);
      return nullptr;
    }

    std::vector<FileAnalysis> records = analyze_all(*paths);
    paths.reset();

    PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) throw_python_error_as_fault("cannot create the result list");
    for (std::size_t i = 0; i < records.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      make_file_analysis_object(std::move(records[i])));  // steals
    }
    return list.release();
  });
}

}  // namespace vandrel
