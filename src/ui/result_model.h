// The result list as a Qt table model: each cell's text and colours come from the list control's
// state (app/list_ctrl_ex.h), which the run's threads write.  The view takes the changes in once
// per tick of timer 1 (vRefresh), never one repaint per cell from a worker.
#pragma once

#include <QAbstractTableModel>
#include <atomic>

class CListCtrlEx;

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

}  // namespace nvl::ui
