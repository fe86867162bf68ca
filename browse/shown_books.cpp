// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/shown_books.h"

#include <algorithm>
#include <stdexcept>

namespace quillery {

ShownBooks& ShownBooks::operator=(std::vector<ListedBook> books) {
  previewTotal_ = 0;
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
  lists_ = std::move(lists);
  slots_ = std::move(places);
}

void ShownBooks::Preview(std::vector<ListedBook> first, std::size_t total) {
  *this = std::move(first);
  if (total > books_.size()) previewTotal_ = total;
}

std::int64_t ShownBooks::IdAt(std::size_t i) const {
  if (i >= Known()) return 0;
  return lists_ ? lists_->IdAt(slots_[i]) : books_[i].id;
}

ListedBook ShownBooks::operator[](std::size_t i) const {
  if (i >= Known()) return {};
  if (!lists_) return books_[i];
  ListedBook entry;
  lists_->EntryAt(slots_[i], entry);
  return entry;
}

ListedBook ShownBooks::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("ShownBooks::at");
  return (*this)[i];
}

void ShownBooks::clear() {
  previewTotal_ = 0;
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
    if (previewTotal_) previewTotal_ -= before - books_.size();
    return;
  }
  // The held lists are unchanged since the listing, so the book has at most its one place.
  if (const std::optional<std::uint32_t> slot = lists_->SlotOf(id))
    slots_.erase(std::remove(slots_.begin(), slots_.end(), *slot), slots_.end());
}

void ShownBooks::Materialize() {
  if (!lists_) return;
  std::vector<ListedBook> books(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) lists_->EntryAt(slots_[i], books[i]);
  *this = std::move(books);
}

}  // namespace quillery
