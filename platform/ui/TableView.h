// A list of rows in sections, filled by a data source and reported to a delegate. reloadData
// asks the data source for every row's cell at once (the lists here are short) and keeps the
// cells; the cells of the previous load wait in a reuse pool, by reuse identifier, for the data
// source to take back with dequeueReusableCellWithIdentifier during the load. Cells are owned
// by the table; data source and delegate are not.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace ui {

struct IndexPath {
    int section = 0;
    int row = 0;

    bool operator==(const IndexPath&) const = default;
};

// A row: a view with a text label filling it, an optional line of detail under the text and an
// optional picture at its left (encoded image data, PNG, that the backend decodes; bytes it
// cannot decode show nothing).
class TableViewCell : public View {
  public:
    // initWithFrame:reuseIdentifier:
    TableViewCell(const gfx::Rect& frame, std::string reuseIdentifier);

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    Label& textLabel() { return textLabel_; }
    const Label& textLabel() const { return textLabel_; }
    Label& detailTextLabel() { return detailTextLabel_; }
    const Label& detailTextLabel() const { return detailTextLabel_; }
    const std::string& imageData() const { return imageData_; }
    void setImageData(std::string data) { imageData_ = std::move(data); }

  private:
    std::string reuseIdentifier_;
    Label textLabel_;
    Label detailTextLabel_;
    std::string imageData_;
};

class TableView;

class TableViewDataSource {
  public:
    virtual int numberOfSectionsInTableView(TableView&) { return 1; }
    virtual int tableView_numberOfRowsInSection(TableView& tableView, int section) = 0;
    // A null cell stands for an empty row.
    virtual std::unique_ptr<TableViewCell> tableView_cellForRowAtIndexPath(
        TableView& tableView, const IndexPath& indexPath) = 0;

  protected:
    ~TableViewDataSource() = default;
};

class TableViewDelegate {
  public:
    virtual void tableView_didSelectRowAtIndexPath(TableView& tableView,
                                                   const IndexPath& indexPath) = 0;

  protected:
    ~TableViewDelegate() = default;
};

class TableView : public View {
  public:
    using View::View;

    void setDataSource(TableViewDataSource* source) { dataSource_ = source; }
    void setDelegate(TableViewDelegate* delegate) { delegate_ = delegate; }
    float rowHeight() const { return rowHeight_; }
    void setRowHeight(float points);

    // Asks the data source afresh for everything; negative counts are taken as 0.
    void reloadData();
    // A cell of the previous load with that identifier, or null when none is left.
    std::unique_ptr<TableViewCell> dequeueReusableCellWithIdentifier(std::string_view identifier);

    // What the last load gave.
    int numberOfSections() const { return int(sections_.size()); }
    int numberOfRowsInSection(int section) const;
    // Null outside the rows.
    const TableViewCell* cellForRowAtIndexPath(const IndexPath& indexPath) const;

    // The user chose a row (the backend calls this): the delegate hears of it. A row outside
    // the table is ignored.
    void userDidSelectRowAtIndexPath(const IndexPath& indexPath);

  private:
    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    float rowHeight_ = 44.0f;
    std::vector<std::vector<std::unique_ptr<TableViewCell>>> sections_;
    std::multimap<std::string, std::unique_ptr<TableViewCell>, std::less<>> reusable_;
};

}  // namespace ui
