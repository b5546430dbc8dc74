#include "ui/result_model.h"

#include <QBrush>
#include <QColor>

#include "app/list_ctrl_ex.h"
#include "ui/render.h"

namespace nvl::ui {

ResultModel::ResultModel(CListCtrlEx& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
  list_.SetChangeListener([this] { changed_ = true; });
}

ResultModel::~ResultModel() {
  list_.SetChangeListener(nullptr);
}

int ResultModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : list_.GetItemCount();
}

int ResultModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : list_.GetColumnCount();
}

QVariant ResultModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole)
    return QString::fromStdString(list_.GetItemText(index.row(), index.column()));
  if (role == Qt::BackgroundRole || role == Qt::ForegroundRole) {
    const CellColors c = list_.ResolveColors(index.row(), index.column());
    if (!c.bOwn) return {};
    const COLORREF colour = role == Qt::BackgroundRole ? c.crBk : c.crText;
    if (colour == COLOR_NONE) return {};
    return QBrush(FromColorRef(colour));
  }
  if (role == Qt::TextAlignmentRole && list_.GetColumn(index.column()).bCentred)
    return static_cast<int>(Qt::AlignCenter);
  return {};
}

QVariant ResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromStdString(list_.GetColumn(section).strCaption);
}

void ResultModel::vRefresh() {
  if (!changed_.exchange(false)) return;
  const int rows = list_.GetItemCount();
  const int columns = list_.GetColumnCount();
  if (rows != rows_ || columns != columns_) {
    beginResetModel();
    rows_ = rows;
    columns_ = columns;
    endResetModel();
    return;
  }
  if (columns > 0) headerDataChanged(Qt::Horizontal, 0, columns - 1);
  if (rows > 0 && columns > 0) Q_EMIT dataChanged(index(0, 0), index(rows - 1, columns - 1));
}

}  // namespace nvl::ui
