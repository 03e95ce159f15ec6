/*
 * Loads a table's cells from its data source and answers lookups by section and row. A reload
 * moves the old cells into a pool, from which the data source may dequeue them while it is asked
 * for the new rows.
 */
#include "platform/ui/TableView.h"

#include <utility>

namespace ui {

TableViewCell::TableViewCell(const gfx::Rect& frame, std::string reuseIdentifier)
    : View(frame),
      reuseIdentifier_(std::move(reuseIdentifier)),
      textLabel_(gfx::Rect{0.0f, 0.0f, frame.width, frame.height}) {
    addSubview(&textLabel_);
}

void TableView::setRowHeight(float points) {
    // Frames of cells already loaded are not touched here; reloadData lays them out with the new
    // height.
    rowHeight_ = points;
    changed(Change::Geometry);
}

void TableView::reloadData() {
    reusable_.clear();
    for (auto& rows : sections_) {
        for (auto& cell : rows) {
            if (cell) reusable_.emplace(cell->reuseIdentifier(), std::move(cell));
        }
    }
    sections_.clear();
    if (dataSource_ != nullptr) {
        const int sections = dataSource_->numberOfSectionsInTableView(*this);
        for (int s = 0; s < sections; ++s) {
            std::vector<std::unique_ptr<TableViewCell>> rows;
            const int count = dataSource_->tableView_numberOfRowsInSection(*this, s);
            for (int r = 0; r < count; ++r) {
                auto cell = dataSource_->tableView_cellForRowAtIndexPath(*this, {s, r});
                if (cell) {
                    // Counted within the section: at a row height of 44, row 3 starts at 132.
                    const float top = float(r) * rowHeight_;
                    cell->setFrame({0.0f, top, frame().width, rowHeight_});
                    cell->textLabel().setFrame({0.0f, 0.0f, frame().width, rowHeight_});
                }
                // A null cell is stored too, so that later rows keep their index.
                rows.push_back(std::move(cell));
            }
            sections_.push_back(std::move(rows));
        }
    }
    // What the data source did not take back is not needed any more.
    reusable_.clear();
    changed(Change::Content);
}

std::unique_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(
    std::string_view identifier) {
    auto it = reusable_.find(identifier);
    if (it == reusable_.end()) return nullptr;
    // Ownership goes to the caller, and the emptied entry is erased so that no cell is handed out
    // twice.
    std::unique_ptr<TableViewCell> cell = std::move(it->second);
    reusable_.erase(it);
    return cell;
}

int TableView::numberOfRowsInSection(int section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return int(sections_[std::size_t(section)].size());
}

const TableViewCell* TableView::cellForRowAtIndexPath(const IndexPath& indexPath) const {
    // An unknown section counts zero rows, so this one test also guards the section index below.
    if (indexPath.row < 0 || indexPath.row >= numberOfRowsInSection(indexPath.section))
        return nullptr;
    return sections_[std::size_t(indexPath.section)][std::size_t(indexPath.row)].get();
}

void TableView::userDidSelectRowAtIndexPath(const IndexPath& indexPath) {
    // A row that is no longer loaded is ignored, and the delegate hears nothing.
    if (indexPath.row < 0 || indexPath.row >= numberOfRowsInSection(indexPath.section)) return;
    if (delegate_ != nullptr) delegate_->tableView_didSelectRowAtIndexPath(*this, indexPath);
}

}  // namespace ui
