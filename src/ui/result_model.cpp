#include "ui/result_model.h"

#include <QBrush>
#include <QColor>

#include "app/list_ctrl_ex.h"
#include "ui/render.h"

namespace nvl::ui {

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
  beginResetModel();
  endResetModel();
}

}  // namespace nvl::ui
