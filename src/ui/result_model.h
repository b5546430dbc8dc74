// The result list as a Qt table model: each cell's text and colours come from the list control's
// state (app/list_ctrl_ex.h), which the run's threads write.  The view takes the changes in once
// per tick of timer 1 (vRefresh), never one repaint per cell from a worker.
#pragma once

#include <QAbstractTableModel>
#include <atomic>
#include <string>
#include <vector>

#include "app/result_table.h"

class CListCtrlEx;
class QTableView;

namespace nvl::ui {

class ResultModel final : public QAbstractTableModel {
 public:
  ResultModel(CListCtrlEx& list, QObject* parent = nullptr);
  ~ResultModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Takes in what changed since the last tick: nothing when the list did not change, the cells
  // when only they did, the whole table when its shape changed (a page's other layout).
  void vRefresh();

 private:
  CListCtrlEx& list_;
  std::atomic<bool> changed_{true};  // set by the list's change listener, on any thread
  int rows_ = 0;
  int columns_ = 0;
};

// The list's geometry.  Each column is as wide as the result table's layout gives it
// (ListColumn::nWidth, pixels of a dialog font whose digits are kLayoutDigitPx wide), scaled by
// the digits of the font the view draws with, and never narrower than its caption; a row is one
// line of text high.  Call after every change of layout (the model's reset).
inline constexpr double kLayoutDigitPx = 6.0;
void FitResultColumns(QTableView& view, const CListCtrlEx& list);
// The height that shows the header and `rows` rows without scrolling.
int ResultListHeight(const QTableView& view, int rows);
// The width `view` gives the columns of `layout` (a ResultLayout) once fitted, frame included.
int ResultLayoutWidth(const QTableView& view, const std::vector<ResultColumn>& layout);

}  // namespace nvl::ui
