// SPDX-License-Identifier: GPL-3.0-or-later
#include "browse/ui/facet_value_model.h"

namespace quillery {

FacetValueModel::FacetValueModel(QObject* parent) : QAbstractListModel(parent) {}

void FacetValueModel::setValues(Values values) {
  beginResetModel();
  values_ = std::move(values);
  endResetModel();
}

int FacetValueModel::rowOf(const QString& text) const {
  if (!values_) return -1;
  const std::vector<std::string>& v = *values_;
  // Compared as bytes first; a text shown with a replacement character (bytes that are not
  // UTF-8) can only be found by its shown form.
  const std::string bytes = text.toStdString();
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == bytes) return static_cast<int>(i);
  if (!text.contains(QChar::ReplacementCharacter)) return -1;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (QString::fromStdString(v[i]) == text) return static_cast<int>(i);
  return -1;
}

int FacetValueModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !values_) return 0;
  return static_cast<int>(values_->size());
}

QVariant FacetValueModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !values_ || index.row() < 0 ||
      static_cast<std::size_t>(index.row()) >= values_->size())
    return {};
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  return QString::fromStdString((*values_)[static_cast<std::size_t>(index.row())]);
}

}  // namespace quillery
