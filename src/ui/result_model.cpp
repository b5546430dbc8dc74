/*
 * Exposes the list control's cells to a Qt table view and sizes that view's columns and rows. The
 * list's change listener only raises an atomic flag, so threads that write the list never touch Qt
 * objects. vRefresh, called on the GUI thread, clears the flag and either resets the model when
 * the row or column count differs from the counts cached at the last reset, or signals every
 * header section and cell as changed. data and headerData read the list on each call, so the view
 * paints the list's current text and colours. The free functions turn the layout's column widths
 * into view pixels through one shared scaling rule.
 */
#include "ui/result_model.h"

#include <QBrush>
#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTableView>
#include <algorithm>
#include <cmath>

#include "app/list_ctrl_ex.h"
#include "app/result_table.h"
#include "ui/render.h"

namespace nvl::ui {

ResultModel::ResultModel(CListCtrlEx& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
  // The flag starts true, so the first vRefresh always does its work; the listener only sets it
  // and leaves every Qt signal to vRefresh.
  list_.SetChangeListener([this] { changed_ = true; });
}

ResultModel::~ResultModel() {
  // Detaches the listener so that a later change of the list does not write into this destroyed
  // model.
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
    // A cell without its own colours, or with COLOR_NONE for the asked role, returns nothing, so
    // the view falls back on its palette.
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
  // exchange reads and clears the flag in one step, so a change that lands after this line sets it
  // again and is taken in at the next tick rather than lost.
  if (!changed_.exchange(false)) return;
  const int rows = list_.GetItemCount();
  const int columns = list_.GetColumnCount();
  // A different shape, such as 0 by 0 before the first tick against 8 rows by 5 columns, needs a
  // reset; equal counts only need repainting.
  if (rows != rows_ || columns != columns_) {
    beginResetModel();
    rows_ = rows;
    columns_ = columns;
    endResetModel();
    return;
  }
  // Captions can change while the counts stay equal, so the header is signalled as well as the
  // cells.
  if (columns > 0) headerDataChanged(Qt::Horizontal, 0, columns - 1);
  if (rows > 0 && columns > 0) Q_EMIT dataChanged(index(0, 0), index(rows - 1, columns - 1));
}

namespace {

// A column's width in the view: the layout's pixels scaled by the view's digits, and at least
// its caption with the header's margins and separator.
int ColumnWidth(const QTableView& view, int layout_width, const std::string& caption) {
  const QFontMetrics cells(view.font());
  const QFontMetrics captions(view.horizontalHeader()->font());
  // Example: if ten digits measure 80 px, scale is 80 / 60, about 1.33, and a layout width of 60
  // becomes 80; a font with narrower digits keeps scale at 1, so a column never drops below its
  // layout pixels.
  const double scale =
      std::max(1.0, cells.horizontalAdvance("0123456789") / (10.0 * kLayoutDigitPx));
  const int caption_room = captions.horizontalAdvance(QString::fromStdString(caption)) +
                           2 * captions.averageCharWidth() + 4;
  return std::max(static_cast<int>(std::lround(layout_width * scale)), caption_room);
}

}  // namespace

void FitResultColumns(QTableView& view, const CListCtrlEx& list) {
  QHeaderView* header = view.horizontalHeader();
  // A minimum of 1 lets resizeSection apply narrow computed widths instead of clamping them to the
  // header's default minimum.
  header->setMinimumSectionSize(1);
  for (int c = 0; c < list.GetColumnCount(); ++c) {
    const ListColumn column = list.GetColumn(c);
    header->resizeSection(c, ColumnWidth(view, column.nWidth, column.strCaption));
  }
  QHeaderView* rows = view.verticalHeader();
  rows->setMinimumSectionSize(1);
  rows->setSectionResizeMode(QHeaderView::Fixed);
  // One line of the view's font plus 6 px per row, fixed, so ResultListHeight can multiply by this
  // size.
  rows->setDefaultSectionSize(QFontMetrics(view.font()).height() + 6);
}

int ResultLayoutWidth(const QTableView& view, const std::vector<ResultColumn>& layout) {
  // The frame is counted on both sides, as in ResultListHeight.
  int width = 2 * view.frameWidth();
  for (const ResultColumn& column : layout)
    width += ColumnWidth(view, column.nWidth, column.strCaption);
  return width;
}

int ResultListHeight(const QTableView& view, int rows) {
  return view.horizontalHeader()->sizeHint().height() +
         rows * view.verticalHeader()->defaultSectionSize() + 2 * view.frameWidth();
}

}  // namespace nvl::ui
