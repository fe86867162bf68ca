// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/shown_books.h"

#include <algorithm>
#include <stdexcept>

namespace quillery {

// Holds the grid's list in one of two forms: entries in `books_`, or slot numbers in `slots_`
// resolved through `lists_`, whose being null tells the readers which form applies. Assigning,
// Keep and clear reset the other form along with the pins and the preview total. Reads of kept
// lists try `pinned_` before the lists, so PinBeforeChange must run before a change in place.
ShownBooks& ShownBooks::operator=(std::vector<ListedBook> books) {
  previewTotal_ = 0;
  pinned_.clear();
  lists_.reset();
  slots_.clear();
  slots_.shrink_to_fit();
  books_ = std::move(books);
  return *this;
}

void ShownBooks::Keep(std::shared_ptr<const ListCache> lists, std::vector<std::uint32_t> places) {
  books_.clear();
  books_.shrink_to_fit();
  previewTotal_ = 0;
  pinned_.clear();
  lists_ = std::move(lists);
  slots_ = std::move(places);
}

void ShownBooks::Preview(std::vector<ListedBook> first, std::size_t total) {
  *this = std::move(first);
  // Set after the assignment, which zeroes it. A total equal to the entries given leaves it 0, so
  // 50 of 50 counts as a whole list.
  if (total > books_.size()) previewTotal_ = total;
}

std::int64_t ShownBooks::IdAt(std::size_t i) const {
  if (i >= Known()) return 0;
  if (!lists_) return books_[i].id;
  if (!pinned_.empty())
    if (auto it = pinned_.find(slots_[i]); it != pinned_.end()) return it->second.id;
  return lists_->IdAt(slots_[i]);
}

ListedBook ShownBooks::operator[](std::size_t i) const {
  if (i >= Known()) return {};
  if (!lists_) return books_[i];
  if (!pinned_.empty())
    if (auto it = pinned_.find(slots_[i]); it != pinned_.end()) return it->second;
  ListedBook entry;
  lists_->EntryAt(slots_[i], entry);
  return entry;
}

ListedBook ShownBooks::at(std::size_t i) const {
  // Checked against size(), not Known(): previewing 50 of 200, at(120) gives an empty entry and
  // at(200) throws.
  if (i >= size()) throw std::out_of_range("ShownBooks::at");
  return (*this)[i];
}

void ShownBooks::clear() {
  previewTotal_ = 0;
  pinned_.clear();
  books_.clear();
  lists_.reset();
  slots_.clear();
}

void ShownBooks::Erase(std::int64_t id) {
  if (!lists_) {
    const std::size_t before = books_.size();
    books_.erase(std::remove_if(books_.begin(), books_.end(),
                                [id](const ListedBook& book) { return book.id == id; }),
                 books_.end());
    // Keeps the gap to the loaded entries: 50 of 200 becomes 49 of 199.
    if (previewTotal_) previewTotal_ -= before - books_.size();
    return;
  }
  // The book's one place: pinned as listed, or its place in the lists (unless another book's
  // entry is pinned there: the place came to this book after the listing).
  std::optional<std::uint32_t> place;
  for (const auto& [slot, entry] : pinned_)
    if (entry.id == id) place = slot;
  if (!place)
    if (const std::optional<std::uint32_t> slot = lists_->SlotOf(id); slot && !pinned_.count(*slot))
      place = slot;
  if (place) slots_.erase(std::remove(slots_.begin(), slots_.end(), *place), slots_.end());
}

void ShownBooks::PinBeforeChange(const std::vector<std::int64_t>* ids) {
  if (!lists_) return;
  if (!ids) {
    Materialize();
    return;
  }
  for (std::int64_t id : *ids) {
    const std::optional<std::uint32_t> slot = lists_->SlotOf(id);
    // The first pin stays, since reading the slot again after a change would replace the entry as
    // listed.
    if (!slot || pinned_.count(*slot)) continue;
    lists_->EntryAt(*slot, pinned_[*slot]);
  }
}

void ShownBooks::Materialize() {
  if (!lists_) return;
  std::vector<ListedBook> books(slots_.size());
  // Reads through operator[] so that pinned entries win, while the lists are still held.
  for (std::size_t i = 0; i < slots_.size(); ++i) books[i] = (*this)[i];
  *this = std::move(books);
}

}  // namespace quillery
