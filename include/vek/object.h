// SPDX-License-Identifier: Apache-2.0
// The two templates that every service object is built from: VEKBaseImpl3
// carries three service interfaces on one object and moves between them by
// interface id; VEKAddRefImpl adds the shared reference count and the
// VEKAddRef view.
#ifndef VEK_OBJECT_H_
#define VEK_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "vek/interfaces.h"

// An object with three service views, T1 first. T1 is the primary view: it
// answers its own id, its alias and INTERFACE_BASE. Release is uncounted: one
// call destroys the object. The virtual destructor declared here is the last
// slot of T1's table, after T1's own operations.
template <class T1, class T2, class T3>
class VEKBaseImpl3 : public T1, public T2, public T3 {
  static_assert(std::is_base_of<VEKBase, T1>::value &&
                    std::is_base_of<VEKBase, T2>::value &&
                    std::is_base_of<VEKBase, T3>::value,
                "VEKBaseImpl3 combines three VEKBase interfaces");

 public:
  VEKBaseImpl3() = default;
  VEKBaseImpl3(const VEKBaseImpl3&) = delete;
  VEKBaseImpl3& operator=(const VEKBaseImpl3&) = delete;

  void* LookupInterface(InterfaceId id) override {
    if (id == T1::IID || id == T1::IID_ALIAS || id == INTERFACE_BASE) {
      return static_cast<T1*>(this);
    }
    if (id == T2::IID) {
      return static_cast<T2*>(this);
    }
    if (id == T3::IID) {
      return static_cast<T3*>(this);
    }
    return nullptr;
  }

  void Release() override { delete this; }

 protected:
  virtual ~VEKBaseImpl3() = default;
};

// Adds the reference count, shared by all views, and answers INTERFACE_ADDREF
// with the VEKAddRef view. An object starts with one reference, its
// creator's; the Release that takes the count to 0 destroys it.
template <class T>
class VEKAddRefImpl : public T, public VEKAddRef {
 public:
  VEKAddRefImpl() = default;

  void* LookupInterface(InterfaceId id) override {
    if (id == VEKAddRef::IID) {
      return static_cast<VEKAddRef*>(this);
    }
    return T::LookupInterface(id);
  }

  // Every change of the count is a sequentially consistent read-modify-write:
  // the thread that sees 0 must see every write that other holders made before
  // their Release, and the increment keeps the same ordering so that a count
  // read anywhere is never older than a reference already handed out. At
  // 2,147,483,647 references it throws std::overflow_error and leaves the
  // count as it was: the common path is one atomic add, and an add that went
  // past the limit is undone before the throw. Until then the count reads
  // one past the limit (an atomic's wrap is defined), so an AddRef or a
  // factory call racing it is refused too, and no Release can reach 0 that
  // way. The bound is therefore exact but for one case: while a refused add
  // is still to be undone, a Release brings the count back to the limit and
  // a third AddRef is refused with 2,147,483,646 references held, one early.
  // An exact check would need a compare-and-swap loop on every AddRef; the
  // one reference is not worth that on the common path.
  std::int32_t AddRef() override {
    const std::uint32_t after =
        static_cast<std::uint32_t>(refCount.fetch_add(1)) + 1u;
    if (after > kLimit) {
      refCount.fetch_sub(1);
      throw std::overflow_error("reference count at its limit");
    }
    return static_cast<std::int32_t>(after);
  }

  void Release() override {
    if (refCount.fetch_sub(1) == 1) {
      delete this;
    }
  }

  // For the factory that shares one object: adds a reference only while the
  // count is above 0, so an object whose last Release is already destroying
  // it is never revived. Returns whether the reference was added; at the
  // limit it throws std::overflow_error, as AddRef does.
  bool AddRefUnlessZero() {
    std::int32_t count = refCount.load();
    while (count != 0) {
      if (AtOrPastLimit(count)) {
        throw std::overflow_error("reference count at its limit");
      }
      if (refCount.compare_exchange_weak(count, count + 1)) {
        return true;
      }
    }
    return false;
  }

#if defined(VEK_TESTING)
  // Test builds only: the count, read and set directly.
  std::int32_t ReferenceCountForTesting() const { return refCount.load(); }
  void SetReferenceCountForTesting(std::int32_t count) { refCount = count; }
#endif

 protected:
  ~VEKAddRefImpl() override = default;

 private:
  // The most references an object holds. Read as unsigned, a count that an
  // AddRef about to be undone took past it is above it too.
  static constexpr std::uint32_t kLimit =
      static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

  // The largest count, or one past it.
  static bool AtOrPastLimit(std::int32_t count) {
    return static_cast<std::uint32_t>(count) >= kLimit;
  }

  std::atomic<std::int32_t> refCount{1};
};

#endif  // VEK_OBJECT_H_
