// The widgets of the toolkit's text fields, search bar and table, on Qt's own editing and list
// widgets: what the user types goes into the toolkit object, the return key fires its action,
// and the keyboard focus follows the object's first responder state both ways. A table shows
// the text of each cell its data source gave and reports a tapped row to its delegate.
#pragma once

#include <QLineEdit>
#include <QListWidget>

#include "platform/qt/ViewWidget.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"

namespace qtui {

// A QLineEdit filling the widget, bound to a TextField (a SearchBar gets a clear button).
class TextFieldWidget final : public ViewWidget {
  public:
    TextFieldWidget(ui::TextField& textField, Binder& binder);
    ~TextFieldWidget() override;
    void unbind() override;
    void viewChanged(ui::View::Change change) override;
    QLineEdit& lineEdit() const { return *edit_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ui::TextField* field() const { return static_cast<ui::TextField*>(view()); }
    void showState();
    QLineEdit* edit_;  // a child of this widget
};

class TableWidget final : public ViewWidget {
  public:
    TableWidget(ui::TableView& table, Binder& binder);
    ~TableWidget() override;
    void viewChanged(ui::View::Change change) override;
    QListWidget& list() const { return *list_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void reload();
    QListWidget* list_;  // a child of this widget
};

}  // namespace qtui
