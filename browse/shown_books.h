// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The books the grid lists, in the order shown. A list from the kept lists is held as the
// places of its books there, beside the lists themselves, and each entry is read from them
// when asked for, so a listing of a million books hands over an array of numbers instead of a
// million titles; a list from a statement or a search is held as its entries. None of this
// touches Qt.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "browse/kept_lists.h"
#include "browse/view_queries.h"

namespace quillery {

class ShownBooks {
 public:
  ShownBooks() = default;
  ShownBooks(std::vector<ListedBook> books) : books_(std::move(books)) {}  // NOLINT: a list
  ShownBooks& operator=(std::vector<ListedBook> books);
  // The kept lists' books at these places; before `lists` change in place, their holder calls
  // PinBeforeChange (or Materialize).
  void Keep(std::shared_ptr<const ListCache> lists, std::vector<std::uint32_t> places);

  // The first entries of a list of `total` books whose whole reading has not ended: size() is
  // the total, and a place past the entries given reads as an empty entry (id 0).
  void Preview(std::vector<ListedBook> first, std::size_t total);
  bool Previewing() const { return previewTotal_ != 0; }
  // How many places can be read: all of them but while previewing.
  std::size_t Known() const { return lists_ ? slots_.size() : books_.size(); }

  std::size_t size() const { return previewTotal_ ? previewTotal_ : Known(); }
  bool empty() const { return size() == 0; }
  std::int64_t IdAt(std::size_t i) const;
  ListedBook operator[](std::size_t i) const;
  ListedBook at(std::size_t i) const;
  ListedBook front() const { return at(0); }
  void clear();
  // Leaves out the book of this id.
  void Erase(std::int64_t id);
  // Copies the entries out of the kept lists, which are then no longer held.
  void Materialize();
  // Before the held lists change in place for these books (null: all of them): their entries
  // are kept here as listed, while every other book keeps its place in the lists, so the list
  // stays exactly as listed for the price of the books changed.
  void PinBeforeChange(const std::vector<std::int64_t>* ids);
  bool HoldsKept() const { return lists_ != nullptr; }
  const ListCache* Lists() const { return lists_.get(); }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ListedBook;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ListedBook;
    const_iterator(const ShownBooks* of, std::size_t at) : of_(of), at_(at) {}
    ListedBook operator*() const { return (*of_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const ShownBooks* of_;
    std::size_t at_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::vector<ListedBook> books_;
  std::shared_ptr<const ListCache> lists_;
  std::vector<std::uint32_t> slots_;
  // Places whose book changed in the lists since the listing: the entry as listed.
  std::unordered_map<std::uint32_t, ListedBook> pinned_;
  std::size_t previewTotal_ = 0;
};

}  // namespace quillery
