// PyRef: an owned reference to a Python object, released on scope exit.
#pragma once

#include <Python.h>

#include <utility>

namespace vandrel {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (or NULL).
  explicit PyRef(PyObject* owned) : object_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference over, for calls that steal it (PyList_SET_ITEM) or for returning it.
  PyObject* release() { return std::exchange(object_, nullptr); }

  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(object_, owned);
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace vandrel
