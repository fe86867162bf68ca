// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A value list's picker model over the kept lists' shared list of texts: filling a picker with
// hundreds of thousands of authors costs nothing, as each row's text is made only when the
// picker draws or reads it.
#include <QAbstractListModel>
#include <memory>
#include <string>
#include <vector>

namespace quillery {

class FacetValueModel : public QAbstractListModel {
 public:
  using Values = std::shared_ptr<const std::vector<std::string>>;
  explicit FacetValueModel(QObject* parent = nullptr);

  // Shows these values instead (a reset of the model; null shows none).
  void setValues(Values values);
  const Values& values() const { return values_; }
  // The row of this exact text, the first when several read the same; -1 when none does.
  int rowOf(const QString& text) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  Values values_;
};

}  // namespace quillery
