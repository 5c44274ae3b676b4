#pragma once
// A list of objects of one class (T or a class derived from it), optionally
// owning them. Used by one thread at a time. Indexes outside 0..Count()-1,
// missing items and items of another class are caller errors and throw
// ESpecListError with the messages below; the list is then unchanged and
// the caller keeps the item it tried to add.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace nxr::engine {

struct ESpecListError : std::logic_error {
  using std::logic_error::logic_error;
};

inline constexpr const char* kListNilItem = "Cannot have an item that is nil";
inline constexpr const char* kListUnknownClass = "Attempted to add an object of an unknown class";
inline constexpr const char* kListIndexOutOfBounds = "Index is out of bounds";

template <class T>
class TSpecObjectList {
  static_assert(std::is_polymorphic_v<T>, "items are told apart by their dynamic class");

 public:
  explicit TSpecObjectList(bool ownsObjects = true) : ownsObjects_(ownsObjects) {}
  ~TSpecObjectList() { Clear(); }
  TSpecObjectList(const TSpecObjectList&) = delete;
  TSpecObjectList& operator=(const TSpecObjectList&) = delete;

  bool OwnsObjects() const { return ownsObjects_; }

  // Appends and returns the new index. An owning list takes ownership only on success.
  template <class U>
  int Add(U* item) {
    static_assert(std::is_polymorphic_v<U>, "items are told apart by their dynamic class");
    if (item == nullptr) throw ESpecListError(kListNilItem);
    T* typed = dynamic_cast<T*>(item);
    if (typed == nullptr) throw ESpecListError(kListUnknownClass);
    items_.push_back(typed);
    return static_cast<int>(items_.size()) - 1;
  }

  // Removes the item (and frees it when owning).
  void Delete(int index) {
    Check(index);
    T* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    if (ownsObjects_) delete item;
  }

  T* Items(int index) const {
    Check(index);
    return items_[static_cast<std::size_t>(index)];
  }
  T* operator[](int index) const { return Items(index); }

  int Count() const { return static_cast<int>(items_.size()); }

  void Clear() {
    std::vector<T*> items;
    items.swap(items_);
    if (ownsObjects_)
      for (T* item : items) delete item;
  }

  // Sorts in place with a three-way compare (negative: a before b). Equal
  // items keep no defined order.
  template <class Compare>
  void Sort(Compare compare) {
    std::sort(items_.begin(), items_.end(),
              [&](const T* a, const T* b) { return compare(a, b) < 0; });
  }

  typename std::vector<T*>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T*>::const_iterator end() const { return items_.end(); }

 private:
  void Check(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
      throw ESpecListError(kListIndexOutOfBounds);
  }

  bool ownsObjects_;
  std::vector<T*> items_;
};

}  // namespace nxr::engine
