// The extension module ipc_channel._ipc_channel: Reader, Writer and wait_any over the messages
// API, Publisher and Subscriber over the topics, with the errors as Python exceptions. The
// package ipc_channel re-exports it and adds what is easier written in Python (the numpy
// helpers, asyncio).
//
// Every wait, and every copy over COPY_WITH_GIL_MAX, runs with the GIL released. A C++ endpoint
// is used by one thread at a time, so each Python object holds its own mutex, taken with the GIL
// released or only tried with it held (a thread holding the GIL never waits for the mutex of one
// that needs the GIL to go on).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ipc_channel/messages.h>
#include <ipc_channel/topic.h>

namespace py = pybind11;
using namespace std::chrono_literals;

namespace {

// ---- exceptions -----------------------------------------------------------------------------

struct exceptions {
  PyObject* error = nullptr;
  PyObject* peer_gone = nullptr;
  PyObject* corrupt = nullptr;
  PyObject* too_large = nullptr;
  PyObject* timeout = nullptr;
  PyObject* exists = nullptr;
  PyObject* not_found = nullptr;
  PyObject* permission = nullptr;
  PyObject* invalid_name = nullptr;
  PyObject* role_taken = nullptr;
};
exceptions exc;

const char* errc_name(ipc::errc e) {
  switch (e) {
    case ipc::errc::invalid_name: return "invalid_name";
    case ipc::errc::exists: return "exists";
    case ipc::errc::no_such_channel: return "no_such_channel";
    case ipc::errc::role_taken: return "role_taken";
    case ipc::errc::no_space: return "no_space";
    case ipc::errc::permission: return "permission";
    case ipc::errc::too_many_files: return "too_many_files";
    case ipc::errc::not_a_channel: return "not_a_channel";
    case ipc::errc::no_memory: return "no_memory";
    case ipc::errc::system: return "system";
    case ipc::errc::timed_out: return "timed_out";
    case ipc::errc::corrupt: return "corrupt";
    case ipc::errc::too_large: return "too_large";
    case ipc::errc::wait_failed: return "wait_failed";
    case ipc::errc::peer_gone: return "peer_gone";
    case ipc::errc::misuse: return "misuse";
  }
  return "unknown";
}

PyObject* class_of(ipc::errc e) {
  switch (e) {
    case ipc::errc::timed_out: return exc.timeout;
    case ipc::errc::exists: return exc.exists;
    case ipc::errc::no_such_channel: return exc.not_found;
    case ipc::errc::permission: return exc.permission;
    case ipc::errc::peer_gone: return exc.peer_gone;
    case ipc::errc::corrupt: return exc.corrupt;
    case ipc::errc::too_large: return exc.too_large;
    case ipc::errc::invalid_name: return exc.invalid_name;
    case ipc::errc::role_taken: return exc.role_taken;
    default: return exc.error;
  }
}

// Sets the exception for ec, with the failure's detail in its message (read here, on the thread
// of the failed call, before anything else can fail on it) and the code's name as .errc.
// `size` (a message's size, for too_large from a receive into a buffer) becomes .size.
// Called with or without the GIL.
[[noreturn]] void throw_error(const std::error_code& ec, std::optional<size_t> size = std::nullopt) {
  std::string text = ec.message();
  auto e = static_cast<ipc::errc>(ec.value());
  py::gil_scoped_acquire gil;
  if (ec.category() != ipc::error_category()) {
    PyErr_SetString(exc.error, text.c_str());
    throw py::error_already_set();
  }
  PyObject* type = class_of(e);
  py::object instance = py::reinterpret_steal<py::object>(PyObject_CallFunction(type, "s", text.c_str()));
  if (!instance) {
    throw py::error_already_set();
  }
  instance.attr("errc") = errc_name(e);
  instance.attr("size") = size ? py::cast(*size) : py::none();
  PyErr_SetObject(type, instance.ptr());
  throw py::error_already_set();
}

const char* const BUFFER_IN_USE =
    "a buffer of the last view is still in use (a numpy array or memoryview made from it?): copy what you "
    "need inside the with and let it go before the next receive";

const char* const BUFFER_KEPT =
    "the view's message is still referenced past the with (a numpy array or a memoryview made from it?): "
    "it stays valid, and the reader receives nothing more, until that reference is gone";

// How many references to `object` the names of the running Python frame hold (the with's target
// among them). A function's frame holds one per name and its locals' dict, made here, one more.
Py_ssize_t frame_references(PyObject* object) {
  PyObject* locals = PyEval_GetLocals();  // borrowed
  PyFrameObject* frame = PyEval_GetFrame();
  if (locals == nullptr || frame == nullptr || !PyDict_Check(locals)) {
    PyErr_Clear();
    return 0;
  }
  PyCodeObject* code = PyFrame_GetCode(frame);
  bool optimized = (code->co_flags & CO_OPTIMIZED) != 0;
  Py_DECREF(code);
  Py_ssize_t n = 0, pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(locals, &pos, &key, &value)) {
    n += value == object;
  }
  return optimized ? 2 * n : n;
}

// Called with or without the GIL.
[[noreturn]] void throw_buffer_in_use() {
  py::gil_scoped_acquire gil;
  PyErr_SetString(PyExc_BufferError, BUFFER_IN_USE);
  throw py::error_already_set();
}

// ---- timeouts -------------------------------------------------------------------------------

// Seconds as a float, None for no limit; a negative one only looks.
std::chrono::nanoseconds to_timeout(const py::object& seconds) {
  if (seconds.is_none()) {
    return ipc::forever;
  }
  double s = PyFloat_AsDouble(seconds.ptr());
  if (s == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error("a timeout is a number of seconds or None");
  }
  if (std::isnan(s)) {
    throw py::value_error("a timeout is a number of seconds or None, not NaN");
  }
  if (s <= 0) {
    return 0ns;
  }
  if (s >= 1e9) {  // about 31 years: no limit in practice, and it keeps the nanoseconds in range
    return ipc::forever;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

// A long wait is cut into slices so that Ctrl-C (a signal handled by Python's main thread) ends
// it: between slices the GIL is taken back to run the handlers. Only for calls that a timeout
// leaves as they were (a receive keeps a part of a split message; a send of one block sends
// nothing), never for a send that may stop halfway.
constexpr std::chrono::nanoseconds SLICE = 100ms;

template <class Call>
void sliced(std::chrono::nanoseconds timeout, std::error_code& ec, Call call) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (timeout != ipc::forever) {
    deadline = std::chrono::steady_clock::now() + timeout;
  }
  for (;;) {
    std::chrono::nanoseconds slice = timeout;
    if (timeout > SLICE) {
      auto left = deadline - std::chrono::steady_clock::now();
      slice = timeout == ipc::forever ? SLICE : std::clamp<std::chrono::nanoseconds>(left, 0ns, SLICE);
    }
    call(slice, ec);
    if (ec != ipc::errc::timed_out || timeout <= SLICE || std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

// ---- the objects ----------------------------------------------------------------------------

// One endpoint (ipc::reader, ipc::writer) and what the module keeps beside it.
template <class E>
struct endpoint_box {
  std::mutex lock;  // one thread in the endpoint at a time
  E endpoint;
  std::string name;
  // Receiving ends: set while a view's message may still be read from Python; the endpoint then
  // refuses to move on, since moving on frees or reuses the memory the view shows.
  std::atomic<bool> viewed{false};
};

template <class E>
struct traits;
template <>
struct traits<ipc::reader> {
  static constexpr const char* kind = "reader";
};
template <>
struct traits<ipc::writer> {
  static constexpr const char* kind = "writer";
  // The largest message a send puts into one block: a timeout leaves such a send undone.
  static constexpr size_t one_block = ipc::BLOCK_PAYLOAD_MAX;
};
template <>
struct traits<ipc::subscriber> {
  static constexpr const char* kind = "subscriber";
};
template <>
struct traits<ipc::publisher> {
  static constexpr const char* kind = "publisher";
  static constexpr size_t one_block = ipc::TOPIC_BLOCK_PAYLOAD_MAX;
};

// The buffer a view exports: a message in the ring's block (or the reader's buffer), valid
// while the box's viewed flag stays set. A plain CPython type, since its death is what tells
// that nothing in Python can look at the message any more: numpy, for one, lets go of the
// buffer it takes at once and keeps only a reference to the object it took it from.
struct view_buffer {
  PyObject_HEAD
  const std::byte* data;
  Py_ssize_t size;
  std::shared_ptr<void>* keep;  // the endpoint (and its mapping), alive meanwhile
  std::atomic<bool>* viewed;    // the endpoint's flag, cleared when this dies
};

int view_buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* v = reinterpret_cast<view_buffer*>(self);
  return PyBuffer_FillInfo(view, self, const_cast<std::byte*>(v->data), v->size, 1, flags);
}

void view_buffer_dealloc(PyObject* self) {
  auto* v = reinterpret_cast<view_buffer*>(self);
  if (v->keep != nullptr) {
    // Pairs with the acquire load before the endpoint's next receive (receive_turn, at_once):
    // that receive reuses the memory only after every read through the view is over.
    v->viewed->store(false, std::memory_order_release);
    delete v->keep;
    v->keep = nullptr;
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // a heap type's instances hold it
}

PyType_Slot view_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(view_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(view_buffer_get)},
    {Py_tp_doc, const_cast<char*>("The memory of one received message, exported only for a view's memoryview.")},
    {0, nullptr},
};
PyType_Spec view_buffer_spec = {"ipc_channel._ViewBuffer", sizeof(view_buffer), 0, Py_TPFLAGS_DEFAULT,
                                view_buffer_slots};
PyTypeObject* view_buffer_type = nullptr;

// A Python Reader or Writer: the endpoint's box, shared with the calls under way on it (and
// with a live view), so that close() never pulls the endpoint from under them.
template <class E>
class Handle {
 public:
  explicit Handle(E e) : box_(std::make_shared<endpoint_box<E>>()) {
    box_->name = std::string(e.name());
    box_->endpoint = std::move(e);
  }
  // The box; ValueError once closed.
  const std::shared_ptr<endpoint_box<E>>& box() const {
    if (!box_) {
      throw py::value_error(std::string("the ") + traits<E>::kind + " is closed");
    }
    return box_;
  }
  // The endpoint leaves the channel when the last call under way on it (or view of it) ends.
  void close() { box_.reset(); }
  bool closed() const { return !box_; }

 private:
  std::shared_ptr<endpoint_box<E>> box_;
};
using Reader = Handle<ipc::reader>;
using Writer = Handle<ipc::writer>;

enum class how { create, join, open };

// The endpoint by the library's create, join (waiting up to `timeout` for the channel to
// appear) or open.
template <class Endpoint, class Options>
Endpoint make_endpoint(how h, const std::string& name, std::chrono::nanoseconds timeout, const Options& options) {
  std::error_code ec;
  Endpoint e;
  {
    py::gil_scoped_release nogil;
    switch (h) {
      case how::create: e = Endpoint::create(name, ec, options); break;
      case how::join:
        // A waiting join is cut into slices, as receives are, so that Ctrl-C ends it.
        sliced(timeout, ec, [&](auto slice, std::error_code& err) {
          e = Endpoint::join(name, slice, err, options);
          if ((err == ipc::errc::no_such_channel || err == ipc::errc::not_a_channel) &&
              slice > std::chrono::nanoseconds::zero()) {
            err = ipc::errc::timed_out;  // the slice ran out: look again, or say what the last join said
          }
        });
        if (ec == ipc::errc::timed_out) {
          e = Endpoint::join(name, ec, options);
        }
        break;
      case how::open: e = Endpoint::open(name, ec, options); break;
    }
    if (ec) {
      throw_error(ec);
    }
  }
  return e;
}

// Seconds, or None: the type Python sees in the signatures help() shows.
using seconds = std::optional<double>;

std::chrono::nanoseconds to_timeout(seconds s) { return to_timeout(s ? py::object(py::float_(*s)) : py::none()); }

ipc::wait_policy to_wait(seconds spin) {
  if (!spin) {
    return ipc::WAIT_DEFAULT;
  }
  double s = *spin;
  if (!(s >= 0)) {
    throw py::value_error("spin is a number of seconds at least 0, or None for the default");
  }
  return ipc::wait_policy{s >= 1e9 ? ipc::SPIN_FOREVER : static_cast<uint64_t>(s * 1e9)};
}

Reader make_reader(how h, const std::string& name, seconds timeout, size_t max_message, seconds spin, unsigned mode) {
  ipc::reader_options options;
  options.max_message = max_message;
  options.wait = to_wait(spin);
  options.mode = mode;
  return Reader(make_endpoint<ipc::reader>(h, name, to_timeout(timeout), options));
}

Writer make_writer(how h, const std::string& name, seconds timeout, bool batched, seconds spin, unsigned mode) {
  ipc::writer_options options;
  options.deliver = batched ? ipc::delivery::batched : ipc::delivery::immediate;
  options.wait = to_wait(spin);
  options.mode = mode;
  return Writer(make_endpoint<ipc::writer>(h, name, to_timeout(timeout), options));
}

using Subscriber = Handle<ipc::subscriber>;
using Publisher = Handle<ipc::publisher>;

ipc::slow_policy to_policy(const std::string& policy) {
  if (policy == "block") {
    return ipc::slow_policy::block;
  }
  if (policy == "drop") {
    return ipc::slow_policy::drop;
  }
  throw py::value_error("policy is 'block' or 'drop', not '" + policy + "'");
}

const char* policy_name(ipc::slow_policy policy) { return policy == ipc::slow_policy::drop ? "drop" : "block"; }

Publisher make_publisher(bool open, const std::string& name, const std::string& policy, seconds spin) {
  ipc::publisher_options options;
  options.policy = to_policy(policy);
  options.wait = to_wait(spin);
  std::error_code ec;
  ipc::publisher p;
  {
    py::gil_scoped_release nogil;
    p = open ? ipc::publisher::open(name, ec, options) : ipc::publisher::create(name, ec, options);
    if (ec) {
      throw_error(ec);
    }
  }
  return Publisher(std::move(p));
}

Subscriber make_subscriber(bool open, const std::string& name, const std::string& start, size_t max_message,
                           seconds spin) {
  ipc::subscriber_options options;
  if (start == "next") {
    options.start = ipc::start_at::next;
  } else if (start == "oldest") {
    options.start = ipc::start_at::oldest;
  } else {
    throw py::value_error("start is 'next' or 'oldest', not '" + start + "'");
  }
  options.max_message = max_message;
  options.wait = to_wait(spin);
  std::error_code ec;
  ipc::subscriber s;
  {
    py::gil_scoped_release nogil;
    s = open ? ipc::subscriber::open(name, ec, options) : ipc::subscriber::join(name, ec, options);
    if (ec) {
      throw_error(ec);
    }
  }
  return Subscriber(std::move(s));
}

// Takes the box's mutex, with the GIL released; refuses (BufferError) while a view is in use.
template <class Box>
struct receive_turn {
  explicit receive_turn(Box& b) : hold(b.lock) {
    // Pairs with the release store when the view's buffer dies: see view_buffer_dealloc.
    if (b.viewed.load(std::memory_order_acquire)) {
      hold.unlock();
      throw_buffer_in_use();
    }
  }
  std::unique_lock<std::mutex> hold;
};

// Copies up to this size are made with the GIL held: letting it go and taking it back costs more
// than such a copy (some 100 ns against 20 for a KiB). Larger ones, and every wait, go without.
constexpr size_t COPY_WITH_GIL_MAX = size_t{64} << 10;

// A message there at once, taken without letting go of the GIL; only when the box is free (try
// lock: a thread that holds the GIL never waits for the mutex) and no view holds the reader.
// Returns false to go the long way, which waits, and also reports a view in use.
template <class Box, class Call>
bool at_once(Box& box, Call call) {
  std::unique_lock<std::mutex> hold(box.lock, std::try_to_lock);
  // Pairs as in receive_turn.
  return hold.owns_lock() && !box.viewed.load(std::memory_order_acquire) && call();
}

// The message as bytes; with the GIL and the reader's mutex held (the mutex keeps the view valid).
py::bytes copy_out(std::span<const std::byte> message) {
  if (message.size() <= COPY_WITH_GIL_MAX) {
    return py::bytes(reinterpret_cast<const char*>(message.data()), message.size());
  }
  auto bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(message.size())));
  if (!bytes) {
    throw py::error_already_set();
  }
  char* into = PyBytes_AS_STRING(bytes.ptr());  // not yet seen by any other thread
  py::gil_scoped_release nogil;
  std::memcpy(into, message.data(), message.size());
  return bytes;
}

template <class E>
py::bytes receive_bytes(Handle<E>& self, const py::object& timeout) {
  std::shared_ptr<endpoint_box<E>> box = self.box();
  auto t = to_timeout(timeout);
  std::error_code ec;
  py::object result;
  if (at_once(*box, [&] {
        std::span<const std::byte> message = box->endpoint.receive(0ns, ec);
        if (ec == ipc::errc::timed_out) {
          return false;
        }
        if (ec) {
          throw_error(ec);
        }
        result = copy_out(message);
        return true;
      })) {
    return py::reinterpret_steal<py::bytes>(result.release());
  }
  py::gil_scoped_release nogil;
  receive_turn turn(*box);
  std::span<const std::byte> message;
  sliced(t, ec, [&](auto slice, std::error_code& e) { message = box->endpoint.receive(slice, e); });
  if (ec) {
    throw_error(ec);
  }
  py::gil_scoped_acquire gil;
  return copy_out(message);
}

template <class E>
size_t receive_into(Handle<E>& self, const py::object& into, const py::object& timeout) {
  std::shared_ptr<endpoint_box<E>> box = self.box();
  auto t = to_timeout(timeout);
  Py_buffer buf;
  if (PyObject_GetBuffer(into.ptr(), &buf, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS) != 0) {
    throw py::error_already_set();
  }
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&buf, PyBuffer_Release);
  std::span<std::byte> target(static_cast<std::byte*>(buf.buf), static_cast<size_t>(buf.len));
  std::error_code ec;
  size_t size = 0;
  auto fail = [&] { throw_error(ec, ec == ipc::errc::too_large ? std::optional<size_t>(size) : std::nullopt); };
  if (target.size() <= COPY_WITH_GIL_MAX && at_once(*box, [&] {
        size = box->endpoint.receive(target, 0ns, ec);
        if (ec && ec != ipc::errc::timed_out) {
          fail();
        }
        return !ec;
      })) {
    return size;
  }
  py::gil_scoped_release nogil;
  receive_turn turn(*box);
  sliced(t, ec, [&](auto slice, std::error_code& e) { size = box->endpoint.receive(target, slice, e); });
  if (ec) {
    fail();
  }
  return size;
}

template <class E>
void send(Handle<E>& self, const py::object& message, const py::object& timeout) {
  std::shared_ptr<endpoint_box<E>> box = self.box();
  auto t = to_timeout(timeout);
  Py_buffer buf;
  if (PyObject_GetBuffer(message.ptr(), &buf, PyBUF_ANY_CONTIGUOUS) != 0) {
    throw py::error_already_set();
  }
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&buf, PyBuffer_Release);
  std::span<const std::byte> bytes(static_cast<const std::byte*>(buf.buf), static_cast<size_t>(buf.len));
  std::error_code ec;
  bool one_block = bytes.size() <= traits<E>::one_block;
  if (one_block) {
    // Room there at once: sent without letting go of the GIL (a timeout leaves nothing sent).
    std::unique_lock<std::mutex> hold(box->lock, std::try_to_lock);
    if (hold.owns_lock()) {
      box->endpoint.send(bytes, 0ns, ec);
      if (!ec) {
        return;
      }
      if (ec != ipc::errc::timed_out) {
        throw_error(ec);
      }
    }
  }
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> hold(box->lock);
  if (one_block) {
    sliced(t, ec, [&](auto slice, std::error_code& e) { box->endpoint.send(bytes, slice, e); });
  } else {
    box->endpoint.send(bytes, t, ec);
  }
  if (ec) {
    throw_error(ec);
  }
}

void flush(Writer& self, seconds timeout) {
  std::shared_ptr<endpoint_box<ipc::writer>> box = self.box();
  auto t = to_timeout(timeout);
  std::error_code ec;
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> hold(box->lock);
  sliced(t, ec, [&](auto slice, std::error_code& e) { box->endpoint.flush(slice, e); });
  if (ec) {
    throw_error(ec);
  }
}

// `with reader.view(timeout) as mv`: receives on entering, ends the memoryview on leaving.
template <class E>
class View {
 public:
  View(std::shared_ptr<endpoint_box<E>> box, std::chrono::nanoseconds timeout) : box_(std::move(box)), timeout_(timeout) {}

  py::object enter() {
    if (entered_) {
      throw py::value_error("a view is entered once");
    }
    entered_ = true;
    std::error_code ec;
    std::span<const std::byte> message;
    {
      py::gil_scoped_release nogil;
      receive_turn turn(*box_);
      sliced(timeout_, ec, [&](auto slice, std::error_code& e) { message = box_->endpoint.receive(slice, e); });
      if (ec) {
        throw_error(ec);
      }
      // Set before the mutex is let go: no receive may take the memory from here on.
      box_->viewed.store(true, std::memory_order_relaxed);
    }
    auto* buffer = PyObject_New(view_buffer, view_buffer_type);
    if (buffer == nullptr) {
      box_->viewed.store(false, std::memory_order_release);
      throw py::error_already_set();
    }
    buffer->data = message.data();
    buffer->size = static_cast<Py_ssize_t>(message.size());
    buffer->keep = new std::shared_ptr<void>(box_);
    buffer->viewed = &box_->viewed;
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(buffer));
    // Dropping `owner` on a failure below clears the flag again.
    memory_ = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(owner.ptr()));
    if (!memory_) {
      memory_ = py::none();
      throw py::error_already_set();
    }
    owner_ = owner;
    return memory_;
  }

  // Ends the memoryview, unless something may still read the message through it: a reference
  // to the memoryview other than the names of the with's own frame (a numpy array made with
  // frombuffer holds one), one to the object behind it, or a buffer taken from it. Then the
  // exit raises BufferError and the memoryview stays valid, the reader refusing to go on until
  // all of it is gone.
  bool exit(const py::object&, const py::object&, const py::object&) {
    if (memory_.is_none()) {
      return false;
    }
    py::object memory = memory_;
    py::object owner = owner_;
    memory_ = py::none();
    owner_ = py::none();
    // Ours: `memory` and the frame's names (counted first: the count makes references of its own);
    // the owner's: `owner` and the memoryview's. A memoryview made from this one (numpy's
    // frombuffer makes one) keeps the owner after the release.
    Py_ssize_t names = frame_references(memory.ptr());
    bool kept = Py_REFCNT(memory.ptr()) > 1 + names || Py_REFCNT(owner.ptr()) > 2;
    if (!kept) {
      try {
        memory.attr("release")();
        kept = Py_REFCNT(owner.ptr()) > 1;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BufferError)) {
          throw;
        }
        kept = true;
      }
    }
    if (kept) {
      PyErr_SetString(PyExc_BufferError, BUFFER_KEPT);
      throw py::error_already_set();
    }
    return false;
  }

 private:
  std::shared_ptr<endpoint_box<E>> box_;
  std::chrono::nanoseconds timeout_;
  py::object memory_ = py::none();
  py::object owner_ = py::none();
  bool entered_ = false;
};

// One receiving end of wait_any's set, either kind: its lock, its view flag and its item.
struct wait_target {
  std::shared_ptr<void> box;  // keeps the endpoint while the wait runs
  std::mutex* lock;
  std::atomic<bool>* viewed;
  ipc::wait_item item;
};

template <class E>
wait_target target_of(const std::shared_ptr<endpoint_box<E>>& box) {
  return wait_target{box, &box->lock, &box->viewed, ipc::wait_item(box->endpoint)};
}

int wait_any(const std::vector<py::object>& ends, seconds timeout) {
  auto t = to_timeout(timeout);
  std::vector<wait_target> targets;
  for (const py::object& end : ends) {
    if (py::isinstance<Reader>(end)) {
      targets.push_back(target_of(end.cast<Reader&>().box()));
    } else if (py::isinstance<Subscriber>(end)) {
      targets.push_back(target_of(end.cast<Subscriber&>().box()));
    } else {
      throw py::type_error("wait_any takes Reader and Subscriber objects");
    }
  }
  if (targets.empty()) {
    throw py::value_error("wait_any takes at least one reader or subscriber");
  }
  // Mutexes in address order, so that two wait_any over overlapping sets cannot deadlock.
  std::vector<wait_target*> order;
  for (auto& target : targets) {
    order.push_back(&target);
  }
  std::sort(order.begin(), order.end(), [](wait_target* a, wait_target* b) { return a->lock < b->lock; });
  if (std::adjacent_find(order.begin(), order.end(), [](wait_target* a, wait_target* b) { return a->lock == b->lock; }) !=
      order.end()) {
    throw py::value_error("wait_any was given a reader or subscriber twice");
  }
  std::vector<ipc::wait_item> items;
  for (auto& target : targets) {
    items.push_back(target.item);
  }
  std::error_code ec;
  int index = -1;
  py::gil_scoped_release nogil;
  std::vector<std::unique_lock<std::mutex>> holds;
  for (auto* target : order) {
    holds.emplace_back(*target->lock);
    if (target->viewed->load(std::memory_order_acquire)) {  // pairs as in receive_turn
      holds.clear();
      throw_buffer_in_use();
    }
  }
  sliced(t, ec, [&](auto slice, std::error_code& e) { index = ipc::wait_any(items, slice, e); });
  if (ec) {
    throw_error(ec);
  }
  return index;
}

// ---- the calls made once a message -----------------------------------------------------------
//
// send, receive and receive_into as plain CPython methods (METH_FASTCALL): pybind11's dispatch
// costs some 150 ns a call, as much as the rest of a small receive.

// Fills out[i] with the argument named names[i] (positional first, then by keyword); false with
// TypeError set for a missing, unknown or repeated one.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<const char*> names, size_t required, PyObject** out) {
  size_t count = names.size();
  if (static_cast<size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", function, count, nargs);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  }
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    for (const char* n : names) {
      if (PyUnicode_CompareWithASCIIString(key, n) == 0) {
        break;
      }
      ++i;
    }
    if (i == count || out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected or repeated argument '%U'", function, key);
      return false;
    }
    out[i] = args[nargs + k];
  }
  for (size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing its argument '%s'", function, names.begin()[i]);
      return false;
    }
  }
  return true;
}

py::object argument(PyObject* given) { return py::reinterpret_borrow<py::object>(given != nullptr ? given : Py_None); }

// Runs call, turning a C++ exception into the Python one; nullptr when one was raised.
template <class Call>
PyObject* translated(Call call) {
  try {
    return call().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::cast_error& e) {  // before its base: a self or buffer of the wrong type
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

template <class E>
PyObject* fast_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_arguments("receive", args, nargs, kwnames, {"timeout"}, 0, a)) {
    return nullptr;
  }
  return translated([&] { return py::object(receive_bytes(py::cast<Handle<E>&>(py::handle(self)), argument(a[0]))); });
}

template <class E>
PyObject* fast_receive_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_arguments("receive_into", args, nargs, kwnames, {"buffer", "timeout"}, 1, a)) {
    return nullptr;
  }
  return translated([&] {
    return py::object(py::int_(receive_into(py::cast<Handle<E>&>(py::handle(self)), argument(a[0]), argument(a[1]))));
  });
}

template <class E>
PyObject* fast_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_arguments("send", args, nargs, kwnames, {"message", "timeout"}, 1, a)) {
    return nullptr;
  }
  return translated([&] {
    send(py::cast<Handle<E>&>(py::handle(self)), argument(a[0]), argument(a[1]));
    return py::none();
  });
}

// Puts a fast method into a pybind11 class in place of the one pybind11 made (kept for its
// docstring and signature line, which help() shows).
void install_fast(py::handle cls, PyMethodDef* def, const char* signature) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto doc = py::cast<std::string>(cls.attr(def->ml_name).attr("__doc__"));
  size_t text = doc.find("\n\n");
  static std::vector<std::string> docs;  // the PyMethodDef keeps a pointer to its doc for good
  docs.push_back(std::string(signature) + "\n--\n\n" + (text == std::string::npos ? doc : doc.substr(text + 2)));
  def->ml_doc = docs.back().c_str();
  PyObject* descr = PyDescr_NewMethod(type, def);
  if (descr == nullptr || PyObject_SetAttrString(cls.ptr(), def->ml_name, descr) != 0) {
    Py_XDECREF(descr);
    throw py::error_already_set();
  }
  Py_DECREF(descr);
}

template <class F>
PyCFunction as_function(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The fast calls of a receiving end E, or of a sending one.
template <class E>
PyMethodDef receiving_methods[] = {
    {"receive", as_function(fast_receive<E>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"receive_into", as_function(fast_receive_into<E>), METH_FASTCALL | METH_KEYWORDS, nullptr},
};
template <class E>
PyMethodDef sending_methods[] = {
    {"send", as_function(fast_send<E>), METH_FASTCALL | METH_KEYWORDS, nullptr},
};

template <class E>
void install_receiving(py::handle cls) {
  install_fast(cls, &receiving_methods<E>[0], "receive($self, /, timeout=None)");
  install_fast(cls, &receiving_methods<E>[1], "receive_into($self, /, buffer, timeout=None)");
}
template <class E>
void install_sending(py::handle cls) {
  install_fast(cls, &sending_methods<E>[0], "send($self, /, message, timeout=None)");
}


PyObject* new_exception(py::module_& m, const char* name, const char* doc, std::vector<PyObject*> bases) {
  py::tuple tuple(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) {
    tuple[i] = py::reinterpret_borrow<py::object>(bases[i]);
  }
  std::string qualified = std::string("ipc_channel.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, tuple.ptr(), nullptr);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  m.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

}  // namespace

// What every endpoint class has: name, closed, close(), the context manager, repr.
template <class E>
void define_common(py::class_<Handle<E>>& cls) {
  const std::string kind = traits<E>::kind;
  cls.def_property_readonly(
         "name", [](Handle<E>& self) { return self.box()->name; }, "The channel's name.")
      .def_property_readonly("closed", &Handle<E>::closed, "True once close() was called.")
      .def("close", &Handle<E>::close,
           ("Leaves the channel (once no call is under way on this " + kind +
            "). Further calls raise ValueError; calling it again does nothing.")
               .c_str())
      .def(
          "__enter__", [](py::object self) { return self; }, ("The " + kind + " itself.").c_str())
      .def(
          "__exit__",
          [](Handle<E>& self, py::args) {
            self.close();
            return false;
          },
          "close().")
      .def("__repr__", [kind](Handle<E>& self) {
        std::string type = kind;
        type[0] = static_cast<char>(type[0] - 'a' + 'A');
        return self.closed() ? "<ipc_channel." + type + " closed>"
                             : "<ipc_channel." + type + " of '" + self.box()->name + "'>";
      });
}

// fileno(): the endpoint's wait handle, a descriptor an event loop watches (asyncio's
// add_reader); made on the first call, owned by the endpoint.
template <class E>
void define_fileno(py::class_<Handle<E>>& cls, const char* doc) {
  cls.def(
      "fileno",
      [](Handle<E>& self) {
        std::shared_ptr<endpoint_box<E>> box = self.box();
        std::error_code ec;
        ipc::native_handle handle;
        {
          py::gil_scoped_release nogil;
          std::lock_guard<std::mutex> hold(box->lock);  // the owner's call
          handle = box->endpoint.wait_handle(ec);
          if (ec) {
            throw_error(ec);
          }
        }
        return handle;
      },
      doc);
}

// What a receiving end has: receive, receive_into (both replaced by their fast forms after) and
// view.
template <class E>
void define_receiving(py::class_<Handle<E>>& cls) {
  cls.def("receive", &receive_bytes<E>, py::arg("timeout") = py::none(),
          "The next message as bytes, waiting up to `timeout` seconds. TimeoutError when none came; "
          "PeerGone when the sending side is gone and nothing is left.")
      .def("receive_into", &receive_into<E>, py::arg("buffer"), py::arg("timeout") = py::none(),
           "Copies the next message into `buffer` (any writable contiguous buffer: bytearray, memoryview, "
           "numpy array) and returns its size. TooLarge (with .size) when it does not fit; the message is "
           "kept for the next call.")
      .def(
          "view", [](Handle<E>& self, seconds timeout) { return View<E>(self.box(), to_timeout(timeout)); },
          py::arg("timeout") = py::none(),
          "`with endpoint.view(timeout) as mv:` receives the next message and shows it as a read-only "
          "memoryview into the channel's memory, without a copy. mv is valid only inside the with; used "
          "after it, it raises ValueError.");
}

template <class E>
void define_view(py::module_& m, const char* name) {
  py::class_<View<E>>(m, name,
                      "What view() returns: a context manager whose with-block sees the next message as a "
                      "read-only memoryview, without a copy. The memoryview is released when the block ends; "
                      "when something still refers to it then (a numpy array made with frombuffer), the exit "
                      "raises BufferError and the endpoint refuses to receive until that is gone.")
      .def("__enter__", &View<E>::enter, "Receives the next message: a read-only memoryview of it.")
      .def("__exit__", &View<E>::exit, "Releases the memoryview (BufferError when it is still referenced).");
}

PYBIND11_MODULE(_ipc_channel, m) {
  m.doc() = "Shared-memory message channels between processes: the extension under ipc_channel.";

  view_buffer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&view_buffer_spec));
  if (view_buffer_type == nullptr) {
    throw py::error_already_set();
  }

  exc.error = new_exception(m, "Error",
                            "Base of every error of a channel. .errc names the library's code (such as "
                            "'peer_gone'); the message says what failed and why.",
                            {PyExc_Exception});
  exc.peer_gone = new_exception(m, "PeerGone", "The other side is gone and nothing more is left to take.", {exc.error});
  exc.corrupt = new_exception(m, "Corrupt",
                              "The region or a message's framing breaks the rules; that message is lost, "
                              "the next receive reads the next one.",
                              {exc.error});
  exc.too_large = new_exception(m, "TooLarge",
                                "A message over the reader's max_message (skipped), or larger than the buffer "
                                "given to receive_into (kept for the next call; .size is what it needs).",
                                {exc.error});
  exc.timeout = new_exception(m, "TimeoutError", "Nothing came (or no room came) within the timeout.",
                              {exc.error, PyExc_TimeoutError});
  exc.exists = new_exception(m, "FileExistsError", "create: a live channel already has that name.",
                             {exc.error, PyExc_FileExistsError});
  exc.not_found = new_exception(m, "FileNotFoundError", "join: no channel has that name.",
                                {exc.error, PyExc_FileNotFoundError});
  exc.permission = new_exception(m, "PermissionError", "The system refused access to a channel's object.",
                                 {exc.error, PyExc_PermissionError});
  exc.invalid_name = new_exception(m, "InvalidName",
                                   "Not a channel name: 1 to CHANNEL_NAME_MAX letters, digits, '_' or '-'.",
                                   {exc.error, PyExc_ValueError});
  exc.role_taken = new_exception(m, "RoleTaken", "join: a live process already holds that role of the channel.",
                                 {exc.error});
  m.attr("BLOCK_PAYLOAD_MAX") = ipc::BLOCK_PAYLOAD_MAX;
  m.attr("TOPIC_BLOCK_PAYLOAD_MAX") = ipc::TOPIC_BLOCK_PAYLOAD_MAX;
  m.attr("TOPIC_SUBSCRIBERS_MAX") = ipc::TOPIC_SUBSCRIBERS_MAX;

  define_view<ipc::reader>(m, "View");

  py::class_<Reader> reader_class(m, "Reader", R"(The receiving end of a channel: messages of any size, whole and in order.

Make one with Reader.create(name) (a new channel), Reader.join(name) (an
existing one) or Reader.open(name) (either). One reader per channel. Use it
from one thread at a time (calls from others wait their turn). Timeouts are
seconds as floats, None waits without a limit, 0 only looks. Leaving a
`with Reader...` block (or close()) leaves the channel.

Errors raise ipc_channel.Error or one of its subclasses: TimeoutError,
PeerGone (the writer is gone and everything it sent was taken), Corrupt,
TooLarge, FileNotFoundError, FileExistsError, PermissionError.)");
  reader_class
      .def_static(
          "create",
          [](const std::string& name, size_t max_message, seconds spin, unsigned mode) {
            return make_reader(how::create, name, 0.0, max_message, spin, mode);
          },
          py::arg("name"), py::kw_only(), py::arg("max_message") = size_t{64} << 20, py::arg("spin") = py::none(),
          py::arg("mode") = ipc::MODE_DEFAULT,
          "Creates channel `name` and takes its reader's role. FileExistsError when a live channel has that "
          "name. max_message: larger messages are skipped with TooLarge. spin: seconds a wait spins before it "
          "sleeps (None: the library's adaptive default). mode: the permissions of the channel's objects.")
      .def_static(
          "join",
          [](const std::string& name, seconds timeout, size_t max_message, seconds spin) {
            return make_reader(how::join, name, timeout, max_message, spin, ipc::MODE_DEFAULT);
          },
          py::arg("name"), py::kw_only(), py::arg("timeout") = 0.0, py::arg("max_message") = size_t{64} << 20,
          py::arg("spin") = py::none(),
          "Takes the reader's role on the existing channel `name`, waiting up to `timeout` seconds for it to "
          "appear (None: no limit; 0, the default: only looks). FileNotFoundError when there is none, "
          "RoleTaken when a live reader holds it.")
      .def_static(
          "open",
          [](const std::string& name, size_t max_message, seconds spin, unsigned mode) {
            return make_reader(how::open, name, 0.0, max_message, spin, mode);
          },
          py::arg("name"), py::kw_only(), py::arg("max_message") = size_t{64} << 20, py::arg("spin") = py::none(),
          py::arg("mode") = ipc::MODE_DEFAULT,
          "Joins channel `name` if it is there, else creates it: two parties that both open meet on one channel.")
      .def_property_readonly(
          "peer_alive", [](Reader& self) { return self.box()->endpoint.peer_alive(); },
          "True while a writer holds the channel's writer role.");
  define_common(reader_class);
  define_receiving(reader_class);
  define_fileno(reader_class,
                "The reader's wait handle, a descriptor for an event loop (select, epoll, asyncio's add_reader); "
                "the reader owns it. It becomes readable when, after a receive that raised TimeoutError, something "
                "came (or the writer left); then receive(0) until TimeoutError, which arms it again.");

  py::class_<Writer> writer_class(m, "Writer", R"(The sending end of a channel.

Make one with Writer.create(name), Writer.join(name) or Writer.open(name);
one writer per channel, used from one thread at a time. send() takes any
object with the buffer protocol (bytes, bytearray, memoryview, a contiguous
numpy array) and copies it once, into the channel; waits let go of the GIL.
Timeouts are seconds as floats, None waits without a limit. Leaving a
`with Writer...` block (or close()) delivers what a batched writer holds
back and leaves the channel.)");
  writer_class
      .def_static(
          "create",
          [](const std::string& name, bool batched, seconds spin, unsigned mode) {
            return make_writer(how::create, name, 0.0, batched, spin, mode);
          },
          py::arg("name"), py::kw_only(), py::arg("batched") = false, py::arg("spin") = py::none(),
          py::arg("mode") = ipc::MODE_DEFAULT,
          "Creates channel `name` and takes its writer's role. FileExistsError when a live channel has that "
          "name. batched: messages are delivered when a block fills or on flush(), for throughput. mode: the "
          "permissions of the channel's objects.")
      .def_static(
          "join",
          [](const std::string& name, seconds timeout, bool batched, seconds spin) {
            return make_writer(how::join, name, timeout, batched, spin, ipc::MODE_DEFAULT);
          },
          py::arg("name"), py::kw_only(), py::arg("timeout") = 0.0, py::arg("batched") = false,
          py::arg("spin") = py::none(),
          "Takes the writer's role on the existing channel `name`, waiting up to `timeout` seconds for it to "
          "appear (None: no limit; 0, the default: only looks). FileNotFoundError when there is none.")
      .def_static(
          "open",
          [](const std::string& name, bool batched, seconds spin, unsigned mode) {
            return make_writer(how::open, name, 0.0, batched, spin, mode);
          },
          py::arg("name"), py::kw_only(), py::arg("batched") = false, py::arg("spin") = py::none(),
          py::arg("mode") = ipc::MODE_DEFAULT,
          "Joins channel `name` if it is there, else creates it: two parties that both open meet on one channel.")
      .def("send", &send<ipc::writer>, py::arg("message"), py::arg("timeout") = py::none(),
           "Sends one message (any contiguous buffer, 0 bytes too), waiting up to `timeout` seconds for room. "
           "TimeoutError when no room came (a message larger than a block may then be partly sent; the "
           "reader drops that part unseen); PeerGone when the reader is gone.")
      .def("flush", &flush, py::arg("timeout") = py::none(),
           "Delivers everything sent so far (needed only when batched).")
      .def_property_readonly(
          "peer_alive", [](Writer& self) { return self.box()->endpoint.peer_alive(); },
          "True while a reader holds the channel's reader role.");
  define_common(writer_class);
  define_fileno(writer_class,
                "The writer's wait handle, a descriptor for an event loop; the writer owns it. It becomes readable "
                "when, after a send that raised TimeoutError, room may have come (or the reader left).");

  define_view<ipc::subscriber>(m, "SubscriberView");
  py::class_<Subscriber> subscriber_class(m, "Subscriber", R"(One of up to 64 receiving ends of a topic.

Every subscriber of a topic gets every message its publisher publishes
after the subscriber joined (or, with start="oldest", from the oldest the
topic still holds), whole and in order, read where it lies. Make one with
Subscriber.join(name) (an existing topic) or Subscriber.open(name) (made
when there is none). Calls, timeouts, views and errors are the Reader's.)");
  subscriber_class
      .def_static(
          "join",
          [](const std::string& name, const std::string& start, size_t max_message, seconds spin) {
            return make_subscriber(false, name, start, max_message, spin);
          },
          py::arg("name"), py::kw_only(), py::arg("start") = "next", py::arg("max_message") = size_t{64} << 20,
          py::arg("spin") = py::none(),
          "Takes a free place on topic `name`; FileNotFoundError when there is none, RoleTaken when all 64 "
          "places are held. start: 'next' (the first message published after the join) or 'oldest' (the "
          "oldest the topic still holds).")
      .def_static(
          "open",
          [](const std::string& name, const std::string& start, size_t max_message, seconds spin) {
            return make_subscriber(true, name, start, max_message, spin);
          },
          py::arg("name"), py::kw_only(), py::arg("start") = "next", py::arg("max_message") = size_t{64} << 20,
          py::arg("spin") = py::none(), "As join, making the topic when there is none.")
      .def_property_readonly(
          "lost", [](Subscriber& self) { return self.box()->endpoint.lost(); },
          "How many messages this subscriber lost since it joined: overwritten (under policy 'drop') before "
          "it read them.")
      .def_property_readonly(
          "policy", [](Subscriber& self) { return policy_name(self.box()->endpoint.policy()); },
          "The publisher's policy for slow subscribers: 'block' or 'drop' ('block' while none came).")
      .def_property_readonly(
          "peer_alive", [](Subscriber& self) { return self.box()->endpoint.peer_alive(); },
          "True while a publisher holds the topic.")
      .def_property_readonly(
          "place", [](Subscriber& self) { return self.box()->endpoint.place(); },
          "This subscriber's place, 0 to 63, as a blocked publisher's TimeoutError and ipc_inspect name it.");
  define_common(subscriber_class);
  define_receiving(subscriber_class);
  define_fileno(subscriber_class,
                "The subscriber's wait handle, a descriptor for an event loop (select, epoll, asyncio's add_reader); "
                "the subscriber owns it. It becomes readable when, after a receive that raised TimeoutError, "
                "something came (or the publisher left); then receive(0) until TimeoutError, which arms it again.");

  py::class_<Publisher> publisher_class(m, "Publisher", R"(The sending end of a topic: one publisher, up to 64 subscribers.

Each message is written once and read by every subscriber where it lies.
Under policy="block" (the default) nothing a live subscriber has not read
is overwritten, and a send waits for the slowest up to its timeout (the
TimeoutError names it); under policy="drop" a send never waits and a
subscriber that fell behind loses the oldest messages (Subscriber.lost).
send() is the Writer's.)");
  publisher_class
      .def_static(
          "create",
          [](const std::string& name, const std::string& policy, seconds spin) {
            return make_publisher(false, name, policy, spin);
          },
          py::arg("name"), py::kw_only(), py::arg("policy") = "block", py::arg("spin") = py::none(),
          "Creates topic `name` and takes its publisher's role; FileExistsError when a live party holds a "
          "topic of that name. policy: 'block' or 'drop'.")
      .def_static(
          "open",
          [](const std::string& name, const std::string& policy, seconds spin) {
            return make_publisher(true, name, policy, spin);
          },
          py::arg("name"), py::kw_only(), py::arg("policy") = "block", py::arg("spin") = py::none(),
          "Takes the publisher's role on topic `name`, making it when there is none; RoleTaken when a live "
          "publisher holds it. One that follows a dead publisher goes on after its last message.")
      .def("send", &send<ipc::publisher>, py::arg("message"), py::arg("timeout") = py::none(),
           "Publishes one message (any contiguous buffer, 0 bytes too). Under 'block', TimeoutError when the "
           "slowest live subscriber made no room within `timeout` seconds (its message names it); under "
           "'drop' it never waits.")
      .def_property_readonly(
          "subscribers", [](Publisher& self) { return self.box()->endpoint.subscribers(); },
          "How many subscribers are live now.")
      .def_property_readonly(
          "policy", [](Publisher& self) { return policy_name(self.box()->endpoint.policy()); },
          "'block' or 'drop'.");
  define_common(publisher_class);
  define_fileno(publisher_class,
                "The publisher's wait handle, a descriptor for an event loop; the publisher owns it. Under "
                "'block' it becomes readable when, after a send that raised TimeoutError, a subscriber moved on, "
                "left, or died (where the system watches processes: Linux 5.3 and later, Windows); then send "
                "again.");

  install_receiving<ipc::reader>(reader_class);
  install_sending<ipc::writer>(writer_class);
  install_receiving<ipc::subscriber>(subscriber_class);
  install_sending<ipc::publisher>(publisher_class);

  m.def("wait_any", &wait_any, py::arg("readers"), py::arg("timeout") = py::none(),
        "The index in `readers` (one or more Reader and Subscriber objects) of one with a message (or a failure) "
        "for its next "
        "receive, waiting up to `timeout` seconds for all of them at once. Ready ones are served in turn, so "
        "none is starved. TimeoutError when none had anything.");
}
