// batch_analyze: paths are converted on the calling thread, analysed by pool workers that never
// touch a Python object, and wrapped on the calling thread once the pool is done.
#include "python_bindings/batch.h"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <list>
#include <new>
#include <optional>
#include <string>
#include <vector>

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

// oneTBB keeps no fork handlers of its own. A child inherits the scheduler's state but none of
// its worker threads: the scheduler goes on waking workers that do not exist, so every parallel
// map of the child runs on its calling thread alone, and a worker that held one of the
// scheduler's locks at the fork leaves it locked in the child for good. So before any fork the
// scheduler is shut down and its workers joined (tbb::finalize); parent and child each start a
// fresh default pool on their next batch. Finalising fails, without blocking, when another
// thread still holds scheduler state (it called batch_analyze and has not exited); the pool then
// stays up, and a child of this fork runs its batches on the calling thread.
void finalize_pool_before_fork() noexcept {
  try {
    tbb::task_scheduler_handle handle{tbb::attach{}};
    (void)tbb::finalize(handle, std::nothrow);
  } catch (...) {
    // Could not even allocate the handle: the fork goes ahead with the pool running.
  }
}

// Starts the calling thread's pool: the process-wide default arena, with one thread per logical
// processor, unless the caller is itself a pool worker. this_task_arena::max_concurrency() would
// only report the processor count; spawning one empty task creates the arena and has the
// scheduler start its workers, which then idle between calls.
void start_pool() {
  static const bool fork_handler_registered = [] {
    if (pthread_atfork(finalize_pool_before_fork, nullptr, nullptr) != 0) {
      throw_internal_fault("cannot register the thread pool's fork handler");
    }
    return true;
  }();
  (void)fork_handler_registered;
  tbb::task_group starter;
  starter.run([] {});
  starter.wait();
}

using Piece = std::vector<FileAnalysis>;

// parallel_reduce body. Each range it runs becomes one piece; a join puts the right half's
// pieces after the left half's. This imperative form moves the pieces: the functional form of
// parallel_reduce hands its accumulator over by const reference and would copy every record.
class PieceCollector {
 public:
  PieceCollector(const std::vector<std::string>& paths, PathAnalyzer analyze)
      : paths_(paths), analyze_(analyze) {}
  PieceCollector(PieceCollector& other, tbb::split)
      : paths_(other.paths_), analyze_(other.analyze_) {}

  void operator()(const tbb::blocked_range<std::size_t>& range) {
    Piece piece;
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto record_or_err = analyze_(paths_[i]);  // the analysis gets its own copy of the path
      if (record_or_err) piece.push_back(std::move(*record_or_err));
    }
    if (!piece.empty()) chain_.push_back(std::move(piece));
  }

  void join(PieceCollector& right) { chain_.splice(chain_.end(), right.chain_); }

  // Flattens the chain into one array, allocated once.
  std::vector<FileAnalysis> take_records() {
    std::size_t total = 0;
    for (const Piece& piece : chain_) total += piece.size();
    std::vector<FileAnalysis> records;
    records.reserve(total);
    for (Piece& piece : chain_) {
      for (FileAnalysis& record : piece) records.push_back(std::move(record));
    }
    chain_.clear();
    return records;
  }

 private:
  const std::vector<std::string>& paths_;
  PathAnalyzer analyze_;
  std::list<Piece> chain_;
};

// Order-preserving parallel map of `analyze` over `paths`; failed paths are dropped. An
// exception thrown on a worker is captured by the pool and rethrown here, with its own type,
// once the pool has stopped working on the call; the pieces collected so far are released.
std::vector<FileAnalysis> analyze_all(const std::vector<std::string>& paths,
                                      PathAnalyzer analyze) {
  start_pool();
  PieceCollector collector(paths, analyze);
  // Grain size 1 lets load balancing split down to single paths. The auto partitioner starts
  // from the arena's thread count as its splitting budget and splits further where work is
  // stolen.
  tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, paths.size(), 1), collector,
                       tbb::auto_partitioner{});
  return collector.take_records();
}

}  // namespace

PyObject* run_batch_analyze(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PathAnalyzer analyze) noexcept {
  return fault_guard([&]() -> PyObject* {
    PyObject* argument = bind_single_argument(FUNCTION, PARAMETER, args, nargs, kwnames);
    if (argument == nullptr) return nullptr;
    std::optional<std::vector<std::string>> paths = convert_paths(argument);
    if (!paths) {
      prefix_type_error(PARAMETER);
      return nullptr;
    }

    std::vector<FileAnalysis> records = analyze_all(*paths, analyze);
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

PyObject* module_batch_analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  return run_batch_analyze(args, nargs, kwnames, &analyze_path);
}

}  // namespace vandrel
