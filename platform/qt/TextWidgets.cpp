/*
 * Puts a native line edit or list inside a ViewWidget and carries changes between it and the
 * toolkit object. Changes of the object arrive through viewChanged(), which lets the base class
 * act first and then copies text, rows, font or focus into the Qt child. What the person does
 * travels the other way, through signal handlers and, for focus, an event filter. The base class's
 * view pointer is the shared state: it turns null on unbind, so the handlers test it before use,
 * while showState() and reload() rely on their callers for that.
 */
#include "platform/qt/TextWidgets.h"

#include <QFocusEvent>
#include <QIcon>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "platform/qt/Binder.h"
#include "platform/qt/Theme.h"
#include "platform/ui/SearchBar.h"

namespace qtui {

namespace {

constexpr float TextPoints = 15.0f;

// HexRgb writes #rrggbb, so the alpha of a palette colour is dropped in style sheets.
QString css(const QColor& c) {
    return c.name(QColor::HexRgb);
}

}  // namespace

TextFieldWidget::TextFieldWidget(ui::TextField& textField, Binder& binder)
    : ViewWidget(textField, binder), edit_(new QLineEdit(this)) {
    const double n = binder.scale();
    edit_->setFont(theme::font(TextPoints, false, n));
    edit_->setClearButtonEnabled(dynamic_cast<ui::SearchBar*>(&textField) != nullptr);
    // The first arg() fills %1 and %2 together; each later one fills the lowest number left, so
    // the calls must stay in the order of the numbers. The border is at least one pixel: at scale
    // 0.4 lround gives 0 and max makes it 1.
    edit_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: %3px solid %4;"
                       " border-radius: %5px; padding: 0 %6px;"
                       " selection-background-color: %7; }")
            .arg(css(theme::field()), css(theme::text()))
            .arg(std::max(1L, std::lround(n)))
            .arg(css(theme::hairline()))
            .arg(std::lround(8 * n))
            .arg(std::lround(10 * n))
            .arg(css(theme::tint())));
    edit_->installEventFilter(this);
    // textEdited comes from the person's edits and not from setText(), so the text that
    // showState() writes is not sent back to the field.
    QObject::connect(edit_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        if (field() != nullptr) field()->setText(typed.toStdString());
    });
    QObject::connect(edit_, &QLineEdit::returnPressed, this, [this] {
        if (field() != nullptr) field()->sendAction();
    });
    showState();
}

// Qt's own signals may come while the line edit goes; by then nothing is listening.
TextFieldWidget::~TextFieldWidget() {
    // The line edit is a child, deleted by QWidget's destructor after this class's part is gone,
    // so both links have to be cut here.
    edit_->removeEventFilter(this);
    QObject::disconnect(edit_, nullptr, this, nullptr);
}

void TextFieldWidget::unbind() {
    // Cut before the base class drops the view, so that later focus changes and typing no longer
    // reach this widget.
    edit_->removeEventFilter(this);
    QObject::disconnect(edit_, nullptr, this, nullptr);
    ViewWidget::unbind();
}

void TextFieldWidget::resizeEvent(QResizeEvent*) {
    edit_->setGeometry(rect());
}

void TextFieldWidget::viewChanged(ui::View::Change change) {
    ViewWidget::viewChanged(change);
    if (view() == nullptr) return;
    switch (change) {
        case ui::View::Change::Geometry:  // the scale may have changed
            edit_->setFont(theme::font(TextPoints, false, scale()));
            break;
        case ui::View::Change::Content:
        case ui::View::Change::Appearance:
            showState();
            break;
        case ui::View::Change::Focus:
            // Comparing with hasFocus() first ends the round trip: setFocus() sends FocusIn,
            // eventFilter() makes the view first responder, and a Focus change told from there
            // finds nothing left to do.
            if (view()->isFirstResponder() && !edit_->hasFocus())
                edit_->setFocus(Qt::OtherFocusReason);
            else if (!view()->isFirstResponder() && edit_->hasFocus())
                edit_->clearFocus();
            break;
        default:
            break;
    }
}

// The text is set only when it differs, so that typing keeps its cursor.
void TextFieldWidget::showState() {
    const QString t = QString::fromStdString(field()->text());
    if (edit_->text() != t) edit_->setText(t);
    edit_->setPlaceholderText(QString::fromStdString(field()->placeholder()));
}

// Focus moving to the line edit makes the object the first responder; focus leaving it for
// another widget of the app gives that up (a window losing the focus keeps it).
bool TextFieldWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && view() != nullptr) {
        if (event->type() == QEvent::FocusIn) {
            view()->becomeFirstResponder();
        } else if (event->type() == QEvent::FocusOut) {
            const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
            // A popup, such as the line edit's own context menu, takes the focus only for a while,
            // so the field stays first responder.
            if (why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason)
                view()->resignFirstResponder();
        }
    }
    // The event is only watched, not consumed; the line edit still needs it to show its cursor.
    return ViewWidget::eventFilter(watched, event);
}

TableWidget::TableWidget(ui::TableView& table, Binder& binder)
    : ViewWidget(table, binder), list_(new QListWidget(this)) {
    const double n = binder.scale();
    list_->setFont(theme::font(TextPoints, false, n));
    // Lets Qt measure one item and use its size for the others, which holds because reload() gives
    // every row the same size hint.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setStyleSheet(
        QStringLiteral("QListWidget { background: %1; color: %2; border: %3px solid %4;"
                       " border-radius: %5px; outline: 0; }"
                       " QListWidget::item { padding: 0 %6px;"
                       " border-bottom: %3px solid %4; }"
                       " QListWidget::item:selected { background: %7; color: %2; }")
            .arg(css(theme::field()), css(theme::text()))
            .arg(std::max(1L, std::lround(n)))
            .arg(css(theme::hairline()))
            .arg(std::lround(8 * n))
            .arg(std::lround(12 * n))
            .arg(css(theme::pressed())));
    QObject::connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // The connection outlives unbind() here, so a click may come with no view. The list's row
        // number serves directly as the row in section 0.
        auto* t = static_cast<ui::TableView*>(view());
        if (t != nullptr) t->userDidSelectRowAtIndexPath({0, list_->row(item)});
    });
    reload();
}

TableWidget::~TableWidget() {
    QObject::disconnect(list_, nullptr, this, nullptr);
}

void TableWidget::resizeEvent(QResizeEvent*) {
    list_->setGeometry(rect());
}

void TableWidget::viewChanged(ui::View::Change change) {
    ViewWidget::viewChanged(change);
    // Geometry counts too, since row height, font and icon size all depend on the scale. Other
    // changes leave the list alone, as a reload throws away its items and their selection.
    if (view() != nullptr &&
        (change == ui::View::Change::Content || change == ui::View::Change::Geometry))
        reload();
}

// Rows of the first section, each as high as the table's rows.
void TableWidget::reload() {
    // Needs a bound view: the constructor has one, and viewChanged() checks first.
    auto* table = static_cast<ui::TableView*>(view());
    list_->clear();
    list_->setFont(theme::font(TextPoints, false, scale()));
    const int rowPixels = int(std::lround(double(table->rowHeight()) * scale()));
    const int rows = table->numberOfRowsInSection(0);
    // A picture as high as the row leaves, in the canvas's proportions (2 : 3).
    const int iconHeight = std::max(1, rowPixels - int(std::lround(8 * scale())));
    // With a row height of 44 points at scale 2, rowPixels is 88, the icon height 88 - 16 = 72 and
    // its width 72 * 2 / 3 = 48.
    list_->setIconSize(QSize(iconHeight * 2 / 3, iconHeight));
    for (int row = 0; row < rows; ++row) {
        const ui::TableViewCell* cell = table->cellForRowAtIndexPath({0, row});
        QString text;
        if (cell != nullptr) {
            text = QString::fromStdString(cell->textLabel().text());
            if (!cell->detailTextLabel().text().empty())
                text += QLatin1Char('\n') + QString::fromStdString(cell->detailTextLabel().text());
        }
        // The list takes ownership of the item. A row without a cell still gets an empty one, so
        // that list rows and table rows keep the same numbers.
        auto* item = new QListWidgetItem(text, list_);
        item->setSizeHint(QSize(0, rowPixels));
        if (cell != nullptr && !cell->imageData().empty()) {
            QPixmap picture;
            const std::string& data = cell->imageData();
            // Data that does not decode as PNG leaves the row with its text and no icon.
            if (picture.loadFromData(reinterpret_cast<const uchar*>(data.data()), uint(data.size()),
                                     "PNG"))
                item->setIcon(QIcon(picture));
        }
    }
}

}  // namespace qtui
