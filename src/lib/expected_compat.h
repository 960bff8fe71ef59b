// A minimal std::expected for compilers whose standard library headers do not
// offer it in this configuration (clang 14 with libstdc++ 12, used for the
// fuzzing build). It covers the subset this code base uses: construction from
// a value or std::unexpected, has_value/operator bool, *, ->, value(),
// error() and value_or(). With a complete standard library this header
// defines nothing.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)
#include <new>
#include <type_traits>
#include <utility>

namespace std {

// Wraps an error so that expected's constructors can tell it from a value, even when T and E are
// the same type.
template <class E>
class unexpected {
 public:
  template <class Err = E>
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Deduces E by value, so unexpected(err) with a const std::string lvalue gives
// unexpected<std::string>.
template <class E>
unexpected(E) -> unexpected<E>;

// Holds either a T or an E in one union. Each constructor starts the life of exactly one member
// with placement new and records which in has_; destroy() ends that same one.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : has_(true) { new (&v_) T(); }
  // Excludes expected itself; otherwise this forwarding template would beat the copy constructor
  // for a non-const lvalue.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             std::is_constructible_v<T, U &&>)
  expected(U&& v) : has_(true) {
    new (&v_) T(std::forward<U>(v));
  }
  // G may differ from E, as long as E can be constructed from it.
  template <class G>
  expected(const unexpected<G>& u) : has_(false) {
    new (&e_) E(u.error());
  }
  template <class G>
  expected(unexpected<G>&& u) : has_(false) {
    new (&e_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_) new (&v_) T(o.v_);
    else new (&e_) E(o.e_);
  }
  // The source keeps its has_, and its moved-from member is still destroyed by its own destructor.
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_) new (&v_) T(std::move(o.v_));
    else new (&e_) E(std::move(o.e_));
  }
  // Takes its argument by value, so copying is finished before destroy() runs: a copy that throws
  // leaves this object unchanged, and self-assignment works from a separate copy.
  expected& operator=(expected o) {
    destroy();
    has_ = o.has_;
    if (has_) new (&v_) T(std::move(o.v_));
    else new (&e_) E(std::move(o.e_));
    return *this;
  }
  ~expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  // Neither these accessors nor value() and error() test has_; callers must do so first, as
  // reading the inactive member is undefined.
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  T&& value() && { return std::move(v_); }
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }
  template <class U>
  T value_or(U&& d) const& {
    return has_ ? v_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  void destroy() {
    if (has_) v_.~T();
    else e_.~E();
  }
  // Must always match the live union member, since destroy() relies on it to pick the destructor.
  bool has_;
  union {
    T v_;
    E e_;
  };
};

// With no value to store, a plain member replaces the union, and the implicit copy, move and
// destructor suffice.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() : has_(true) {}
  template <class G>
  expected(const unexpected<G>& u) : has_(false), e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : has_(false), e_(std::move(u).error()) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void operator*() const {}
  void value() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  bool has_;
  // Exists on success too, default-constructed, so the success constructor needs a
  // default-constructible E.
  E e_{};
};

}  // namespace std
#endif
