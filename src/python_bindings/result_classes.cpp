// Heap types that expose one native record each through getter-only descriptors.
#include "python_bindings/result_classes.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python_bindings/calling.h"
#include "python_bindings/py_ref.h"

namespace vandrel {
namespace {

// The record sits right after the object header and is moved in at creation.
template <typename Record>
struct RecordObject {
  // PyObject_HEAD must stay the first member: a PyObject* is cast straight to RecordObject to
  // reach `record`, and create_class sizes instances as sizeof this struct.
  PyObject_HEAD
  Record record;
};

// Attribute values are converted on every read; the instance shares nothing with them.
PyObject* to_python(const std::string& text) {
  // A null errors argument means strict decoding, so a record string that is not valid UTF-8 fails
  // here and is thrown as a fault rather than turned into replacement characters.
  PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                          nullptr);
  if (result == nullptr) throw_python_error_as_fault("cannot create a str attribute value");
  return result;
}

PyObject* to_python(double value) {
  PyObject* result = PyFloat_FromDouble(value);
  if (result == nullptr) throw_python_error_as_fault("cannot create a float attribute value");
  return result;
}

PyObject* to_python(std::uint64_t value) {
  PyObject* result = PyLong_FromUnsignedLongLong(value);
  if (result == nullptr) throw_python_error_as_fault("cannot create an int attribute value");
  return result;
}

PyObject* to_python(const std::vector<std::string>& texts) {
  // PyList_New leaves every slot NULL; if a later item's conversion throws, PyRef drops the partly
  // filled list, and list deallocation skips the NULL slots.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) throw_python_error_as_fault("cannot create a list attribute value");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // PyList_SET_ITEM takes over the new item's reference and does no bounds check; i stays below
    // the size the list was created with.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(texts[i]));  // steals
  }
  return list.release();
}

// Member is a pointer to a data member, so each table entry gets its own getter function and the
// closure argument is unused; the to_python overload is picked by the member's type.
template <typename Record, auto Member>
PyObject* record_get(PyObject* self, void*) noexcept {
  return fault_guard(
      [&] { return to_python(reinterpret_cast<RecordObject<Record>*>(self)->record.*Member); });
}

// The record is destroyed before tp_free releases its memory, and the type is read first because
// `self` must not be touched after the free.
template <typename Record>
void record_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<RecordObject<Record>*>(self)->record.~Record();
  type->tp_free(self);
  // Instances of heap types hold a reference to their class.
  Py_DECREF(type);
}

// Used as tp_new, this always fails with TypeError, so Python code cannot create instances; they
// come only from make_record_object, which calls the allocator directly.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return fault_guard([&]() -> PyObject* {
    std::string name = "<unknown>";
    PyRef value(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    const char* text = nullptr;
    if (value && PyUnicode_Check(value.get())) text = PyUnicode_AsUTF8(value.get());
    if (text != nullptr) name = text;
    // This discards any error raised while looking up __name__, so the TypeError below is the only
    // one left set.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name.c_str());
    return nullptr;
  });
}

// Each setter is null, which makes the attribute read-only. CPython requires the all-null entry
// that ends the table.
PyGetSetDef file_analysis_getset[] = {
    {"path", record_get<FileAnalysis, &FileAnalysis::path>, nullptr, nullptr, nullptr},
    {"file_type", record_get<FileAnalysis, &FileAnalysis::file_type>, nullptr, nullptr, nullptr},
    {"entropy", record_get<FileAnalysis, &FileAnalysis::entropy>, nullptr, nullptr, nullptr},
    {"threat_score", record_get<FileAnalysis, &FileAnalysis::threat_score>, nullptr, nullptr,
     nullptr},
    {"suspicious_indicators", record_get<FileAnalysis, &FileAnalysis::suspicious_indicators>,
     nullptr, nullptr, nullptr},
    {"import_count", record_get<FileAnalysis, &FileAnalysis::import_count>, nullptr, nullptr,
     nullptr},
    {"export_count", record_get<FileAnalysis, &FileAnalysis::export_count>, nullptr, nullptr,
     nullptr},
    {"section_count", record_get<FileAnalysis, &FileAnalysis::section_count>, nullptr, nullptr,
     nullptr},
    {"max_section_entropy", record_get<FileAnalysis, &FileAnalysis::max_section_entropy>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef string_analysis_getset[] = {
    {"urls", record_get<StringAnalysisResult, &StringAnalysisResult::urls>, nullptr, nullptr,
     nullptr},
    {"ips", record_get<StringAnalysisResult, &StringAnalysisResult::ips>, nullptr, nullptr,
     nullptr},
    {"registry_keys", record_get<StringAnalysisResult, &StringAnalysisResult::registry_keys>,
     nullptr, nullptr, nullptr},
    {"suspicious_strings",
     record_get<StringAnalysisResult, &StringAnalysisResult::suspicious_strings>, nullptr, nullptr,
     nullptr},
    {"file_paths", record_get<StringAnalysisResult, &StringAnalysisResult::file_paths>, nullptr,
     nullptr, nullptr},
    {"encoded_strings", record_get<StringAnalysisResult, &StringAnalysisResult::encoded_strings>,
     nullptr, nullptr, nullptr},
    {"total_strings", record_get<StringAnalysisResult, &StringAnalysisResult::total_strings>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags lack Py_TPFLAGS_BASETYPE, so Python code cannot subclass these classes.
// PyType_FromSpec returns a new reference, or NULL with an error set.
template <typename Record>
PyObject* create_class(const char* type_name, PyGetSetDef* getset) {
  PyType_Slot slots[] = {
      {Py_tp_getset, getset},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<Record>)},
      {0, nullptr},
  };
  // basicsize makes the allocator reserve room for the record after the header; itemsize 0 gives
  // fixed-size instances.
  PyType_Spec spec = {
      .name = type_name,
      .basicsize = static_cast<int>(sizeof(RecordObject<Record>)),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots,
  };
  return PyType_FromSpec(&spec);
}

template <typename Record>
PyObject* make_record_object(PyObject* cls, Record&& record) {
  if (cls == nullptr) throw_python_error_as_fault("result class unavailable");
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  // PyType_GenericAlloc zero-fills the object and takes a reference to the heap type, which
  // record_dealloc gives back.
  PyObject* self = alloc(type, 0);
  if (self == nullptr) throw_python_error_as_fault("cannot allocate a result object");
  ::new (&reinterpret_cast<RecordObject<Record>*>(self)->record) Record(std::move(record));
  return self;
}

}  // namespace

// Until creation succeeds, cls stays NULL and each call tries again. After that, the static keeps
// the one reference for good, and callers get it borrowed.
PyObject* file_analysis_class() {
  static PyObject* cls = nullptr;
  // The part before the last dot becomes __module__, so the class reports module builtins and name
  // FileAnalysis.
  if (cls == nullptr) cls = create_class<FileAnalysis>("builtins.FileAnalysis", file_analysis_getset);
  return cls;
}

PyObject* string_analysis_result_class() {
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = create_class<StringAnalysisResult>("builtins.StringAnalysisResult",
                                             string_analysis_getset);
  }
  return cls;
}

// Leaves the caller's record moved-from; the instance owns the data until its dealloc.
PyObject* make_file_analysis_object(FileAnalysis&& record) {
  return make_record_object(file_analysis_class(), std::move(record));
}

PyObject* make_string_analysis_object(StringAnalysisResult&& record) {
  return make_record_object(string_analysis_result_class(), std::move(record));
}

}  // namespace vandrel
