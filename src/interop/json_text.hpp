// JSON text of a Python value, native: the text `json.dumps(obj, cls=E)`
// gives with the default options (ASCII only, ", " and ": " separators,
// NaN and the infinities as JavaScript names, keys in insertion order,
// circular references refused), where `E().default` turns the values that
// are no JSON type into ones that are.
//
// Floats are written as Python's repr writes them (the shortest digits that
// read back to the same double, fixed notation for decimal exponents from -4
// to 16, else d.ddde+XX), integers as their decimal text, strings with
// every character outside printable ASCII escaped. Saves write their JSON
// files through it: the same bytes as the json module's encoders, several
// times faster on the number lists of a tree.
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "interop/interop.hpp"
#include "interop/closing.hpp"

namespace vm::json {

// The text being written: a growing byte buffer whose appends are inline
// (std::string's out-of-line append and the strlen of literals were a third
// of the writer's time on a tree's number lists).
class TextBuffer {
 public:
  void reserve(size_t n) {
    if (n > cap_) grow_to(n);
  }
  // Room for `n` more bytes; the caller writes them at the returned pointer
  // and hands the end of what it wrote to commit.
  __attribute__((always_inline)) char* tail(size_t n) {
    if (size_ + n > cap_) grow_to(size_ + n);
    return data_.get() + size_;
  }
  __attribute__((always_inline)) void commit(char* end) {
    size_ = static_cast<size_t>(end - data_.get());
  }
  __attribute__((always_inline)) void push_back(char c) {
    if (size_ == cap_) grow_to(size_ + 1);
    data_[size_++] = c;
  }
  __attribute__((always_inline)) void append(const char* s, size_t n) {
    char* p = tail(n);
    // Pieces here are a few bytes: a loop beats a library memcpy call.
    if (n <= 32) {
      for (size_t i = 0; i < n; ++i) p[i] = s[i];
    } else {
      std::memcpy(p, s, n);
    }
    size_ += n;
  }
  // A string literal, its length known at compile time.
  template <size_t N>
  __attribute__((always_inline)) void append(const char (&s)[N]) {
    append(s, N - 1);
  }
  void append(size_t n, char c) {
    std::memset(tail(n), c, n);
    size_ += n;
  }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, cap_ = 0;

  __attribute__((noinline)) void grow_to(size_t n) {
    size_t cap = cap_ ? cap_ : 4096;
    while (cap < n) cap *= 2;
    std::unique_ptr<char[]> d(new char[cap]);
    if (size_) std::memcpy(d.get(), data_.get(), size_);
    data_ = std::move(d);
    cap_ = cap;
  }
};

class TextWriter {
 public:
  // With `write` (a file's write method), the text goes to it in pieces of
  // about `kPiece` bytes; else it is kept whole.
  explicit TextWriter(py::object default_fn, py::object write = py::none())
      : default_(std::move(default_fn)), write_(std::move(write)) {
    if (!write_.is_none()) out_.reserve(kPiece + 4096);
  }

  std::string take(py::handle obj) {
    encode(obj);
    return std::string(out_.data(), out_.size());
  }

  void write(py::handle obj) {
    encode(obj);
    flush();
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  TextBuffer out_;
  py::object default_;
  py::object write_;

  void flush() {
    if (out_.empty()) return;
    write_(py::memoryview::from_memory(out_.data(), static_cast<py::ssize_t>(out_.size())));
    out_.clear();
  }

  void maybe_flush() {
    if (out_.size() >= kPiece && !write_.is_none()) flush();
  }
  std::unordered_set<PyObject*> open_;  // containers being written

  static constexpr const char* kHex = "0123456789abcdef";

  void put_u(unsigned c) {
    char b[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
    out_.append(b, 6);
  }

  void put_string(PyObject* s) {
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out_.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
        out_.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '\\': out_.append("\\\\"); break;
        case '"': out_.append("\\\""); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          if (c >= 0x10000) {
            const Py_UCS4 v = c - 0x10000;
            put_u(0xd800 | ((v >> 10) & 0x3ff));
            put_u(0xdc00 | (v & 0x3ff));
          } else {
            put_u(c);
          }
      }
    }
    out_.push_back('"');
  }

  // Python's float repr, as JSON writes it.
  void put_float(double v) {
    if (std::isnan(v)) {
      out_.append("NaN");
      return;
    }
    if (std::isinf(v)) {
      if (v > 0) out_.append("Infinity");
      else out_.append("-Infinity");
      return;
    }
    char buf[64];
    // The shortest digits that read back to `v`, as d[.ddd]e[+-]x.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (res.ec != std::errc()) throw std::runtime_error("float formatting failed");
    const char* p = buf;
    const char* end = res.ptr;
    bool neg = false;
    if (*p == '-') {
      neg = true;
      ++p;
    }
    char digits[32];
    int nd = 0;
    const char* e = p;
    for (; e < end && *e != 'e'; ++e)
      if (*e != '.') digits[nd++] = *e;
    int exp10 = 0;  // value = d.ddd * 10^exp10
    std::from_chars(e + 1 + (e[1] == '+'), end, exp10);
    const int decpt = exp10 + 1;         // value = 0.dddd * 10^decpt
    // At most 24 bytes ("-d.dddddddddddddddde-308"), written in place.
    char* o = out_.tail(32);
    if (neg) *o++ = '-';
    if (decpt <= -4 || decpt > 16) {
      *o++ = digits[0];
      if (nd > 1) {
        *o++ = '.';
        for (int i = 1; i < nd; ++i) *o++ = digits[i];
      }
      const int x = exp10 < 0 ? -exp10 : exp10;
      *o++ = 'e';
      *o++ = exp10 < 0 ? '-' : '+';
      if (x >= 100) *o++ = static_cast<char>('0' + x / 100);
      *o++ = static_cast<char>('0' + x / 10 % 10);
      *o++ = static_cast<char>('0' + x % 10);
    } else if (decpt <= 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = decpt; i < 0; ++i) *o++ = '0';
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
    } else if (decpt >= nd) {
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
      for (int i = nd; i < decpt; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      for (int i = 0; i < decpt; ++i) *o++ = digits[i];
      *o++ = '.';
      for (int i = decpt; i < nd; ++i) *o++ = digits[i];
    }
    out_.commit(o);
  }

  void put_int(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
      char* p = out_.tail(24);
      out_.commit(std::to_chars(p, p + 24, v).ptr);
      return;
    }
    PyObject* text = PyLong_Type.tp_repr(o);
    if (!text) throw py::error_already_set();
    py::object t = py::reinterpret_steal<py::object>(text);
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(text, &n);
    if (!c) throw py::error_already_set();
    out_.append(c, static_cast<size_t>(n));
  }

  // Scalars; false when `o` is none of them.
  bool put_scalar(PyObject* o) {
    if (o == Py_None) {
      out_.append("null");
    } else if (o == Py_True) {
      out_.append("true");
    } else if (o == Py_False) {
      out_.append("false");
    } else if (PyUnicode_Check(o)) {
      put_string(o);
    } else if (PyLong_Check(o)) {
      put_int(o);
    } else if (PyFloat_Check(o)) {
      put_float(PyFloat_AS_DOUBLE(o));
    } else {
      return false;
    }
    return true;
  }

  void put_key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      put_string(k);
      return;
    }
    out_.push_back('"');
    if (PyFloat_Check(k)) {
      put_float(PyFloat_AS_DOUBLE(k));
    } else if (k == Py_True) {
      out_.append("true");
    } else if (k == Py_False) {
      out_.append("false");
    } else if (k == Py_None) {
      out_.append("null");
    } else if (PyLong_Check(k)) {
      put_int(k);
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
      throw py::error_already_set();
    }
    out_.push_back('"');
  }

  struct Mark {
    std::unordered_set<PyObject*>& set;
    PyObject* o;
    Mark(std::unordered_set<PyObject*>& s, PyObject* obj) : set(s), o(obj) {
      if (!set.insert(o).second) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw py::error_already_set();
      }
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
        set.erase(o);
        throw py::error_already_set();
      }
    }
    ~Mark() {
      Py_LeaveRecursiveCall();
      set.erase(o);
    }
  };

  void put_pair(PyObject* k, PyObject* v, bool& first) {
    if (!first) out_.append(", ");
    first = false;
    put_key(k);
    out_.append(": ");
    encode(v);
  }

  void encode(py::handle h) {
    PyObject* o = h.ptr();
    if (put_scalar(o)) return;
    if (PyList_Check(o) || PyTuple_Check(o)) {
      py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(o, "expected a sequence"));
      if (!seq) throw py::error_already_set();
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      if (n == 0) {
        out_.append("[]");
        return;
      }
      Mark m(open_, o);
      out_.push_back('[');
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) {
          char* p = out_.tail(2);
          p[0] = ',';
          p[1] = ' ';
          out_.commit(p + 2);
        }
        PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (!put_scalar(item)) encode(item);
        maybe_flush();
      }
      out_.push_back(']');
      return;
    }
    if (PyDict_Check(o)) {
      if (PyDict_GET_SIZE(o) == 0) {
        out_.append("{}");
        return;
      }
      Mark m(open_, o);
      out_.push_back('{');
      bool first = true;
      if (PyDict_CheckExact(o)) {
        // The dictionary is held by its caller; its items are borrowed while
        // it is written and may not change size meanwhile.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        const Py_ssize_t size = PyDict_GET_SIZE(o);
        while (PyDict_Next(o, &pos, &k, &v)) {
          py::object key = py::reinterpret_borrow<py::object>(k), val = py::reinterpret_borrow<py::object>(v);
          put_pair(key.ptr(), val.ptr(), first);
          if (PyDict_GET_SIZE(o) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
          }
        }
      } else {
        py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(o));
        if (!items) throw py::error_already_set();
        for (py::handle it : items) {
          py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
          put_pair(kv[0].ptr(), kv[1].ptr(), first);
        }
      }
      out_.push_back('}');
      return;
    }
    Mark m(open_, o);
    py::object plain = default_(h);
    encode(plain);
  }
};

// The JSON text of `obj` (see above); `encoder_cls` is a JSONEncoder class
// whose `default` handles the other values.
inline std::string dumps(py::handle obj, py::object encoder_cls) {
  TextWriter w(encoder_cls().attr("default"));
  return w.take(obj);
}

// Writes `obj` as JSON text into the file `path` (created or truncated), in
// pieces; the file is closed also when writing fails.
inline void write_file(py::object path, py::handle obj, py::object encoder_cls, bool sync = false) {
  py::object f = builtins().attr("open")(path, "wb");
  vm::closing(f, [&] {
    TextWriter w(encoder_cls().attr("default"), f.attr("write"));
    w.write(obj);
    if (sync) {
      f.attr("flush")();
      vm::import("os").attr("fsync")(f.attr("fileno")());
    }
  });
}

}  // namespace vm::json
