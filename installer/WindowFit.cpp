#include "installer/WindowFit.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QBoxLayout>
#include <QFrame>
#include <QLayout>
#include <QRect>
#include <QScreen>
#include <QSpacerItem>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace windowfit
{
namespace
{

// Below a tenth nothing could be read; a screen smaller than a window's frame gets that.
constexpr qreal MinFactor = 0.1;

int scaled(int value, qreal factor)
{
    return value >= QWIDGETSIZE_MAX ? value : qRound(value * factor);
}

QSize scaled(const QSize& size, qreal factor)
{
    return QSize(scaled(size.width(), factor), scaled(size.height(), factor));
}

// Rounded down, so that what fits stays inside; the margin takes a factor such as 792 / 815
// times 815 that comes out just below 792.
QSize shrunk(const QSize& size, qreal factor)
{
    return QSize(int(std::floor(size.width() * factor + 1e-9)),
                 int(std::floor(size.height() * factor + 1e-9)));
}

// Edges scaled rather than the width and height, so that neighbours stay neighbours.
QRect scaled(const QRect& rect, qreal factor)
{
    const QPoint topLeft(scaled(rect.left(), factor), scaled(rect.top(), factor));
    const QPoint end(scaled(rect.x() + rect.width(), factor), scaled(rect.y() + rect.height(), factor));
    return QRect(topLeft, QSize(end.x() - topLeft.x(), end.y() - topLeft.y()));
}

// A container whose children are placed by geometry: a plain widget or frame without a layout.
// The views, editors and boxes that Qt builds place children of their own.
bool placesChildren(const QWidget* widget)
{
    const QMetaObject* kind = widget->metaObject();
    return !widget->layout() && (kind == &QWidget::staticMetaObject || kind == &QFrame::staticMetaObject);
}

void scaleLayout(QLayout* layout, qreal factor)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    layout->getContentsMargins(&left, &top, &right, &bottom);
    layout->setContentsMargins(scaled(left, factor), scaled(top, factor), scaled(right, factor),
                               scaled(bottom, factor));
    if (auto* box = qobject_cast<QBoxLayout*>(layout); box && box->spacing() > 0)
        box->setSpacing(scaled(box->spacing(), factor));
    for (int i = 0; i < layout->count(); ++i) {
        if (QSpacerItem* spacer = layout->itemAt(i)->spacerItem()) {
            const QSize hint = spacer->sizeHint();
            const QSizePolicy policy = spacer->sizePolicy();
            spacer->changeSize(scaled(hint.width(), factor), scaled(hint.height(), factor),
                               policy.horizontalPolicy(), policy.verticalPolicy());
        }
    }
    layout->invalidate();
}

// The factor by which size, with frame around it, fits room: above 1 where there is room to spare.
qreal roomFactor(const QSize& size, const QMargins& frame, const QSize& room)
{
    if (size.isEmpty())
        return 1.0;
    const qreal across = qreal(room.width() - frame.left() - frame.right()) / size.width();
    const qreal down = qreal(room.height() - frame.top() - frame.bottom()) / size.height();
    return std::min(across, down);
}

} // namespace

QMargins frameAllowance()
{
    return QMargins(4, 40, 4, 4);
}

qreal fitFactor(const QSize& size, const QMargins& frame, const QSize& room)
{
    return std::clamp(roomFactor(size, frame, room), MinFactor, 1.0);
}

void scaleWidgets(QWidget* window, qreal factor)
{
    std::vector<QWidget*> widgets{window};
    for (QWidget* child : window->findChildren<QWidget*>()) {
        // Popups (a combo box's list) are windows of their own, sized by their owner.
        if (!child->isWindow())
            widgets.push_back(child);
    }

    // Every font as it is before any changes: a child's own font is set whole, so what it
    // inherits from a parent already scaled is not scaled twice.
    std::vector<std::pair<QWidget*, QFont>> fonts;
    for (QWidget* widget : widgets) {
        if (widget == window || widget->testAttribute(Qt::WA_SetFont))
            fonts.emplace_back(widget, widget->font());
    }
    for (auto& [widget, font] : fonts) {
        if (font.pointSizeF() > 0)
            font.setPointSizeF(font.pointSizeF() * factor);
        else if (font.pixelSize() > 0)
            font.setPixelSize(std::max(1, scaled(font.pixelSize(), factor)));
        widget->setFont(font);
    }

    for (QWidget* widget : widgets) {
        if (widget != window) {
            if (!widget->minimumSize().isNull())
                widget->setMinimumSize(scaled(widget->minimumSize(), factor));
            if (widget->maximumSize() != QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX))
                widget->setMaximumSize(scaled(widget->maximumSize(), factor));
            if (widget->parentWidget() && placesChildren(widget->parentWidget()))
                widget->setGeometry(scaled(widget->geometry(), factor));
        }
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->icon().isNull())
            button->setIconSize(scaled(button->iconSize(), factor));
        if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->iconSize().isValid())
            view->setIconSize(scaled(view->iconSize(), factor));
    }

    for (QLayout* layout : window->findChildren<QLayout*>())
        scaleLayout(layout, factor);
}

qreal fitToScreen(QWidget* window, const QSize& formSize, const QScreen* screen)
{
    if (!screen)
        return 1.0;
    const QRect available = screen->availableGeometry();
    const QMargins frame = frameAllowance();
    if (roomFactor(window->size(), frame, available.size()) >= 1.0)
        return 1.0;

    // Scaled from the form, not from an enlarged size: an enlarged window's widgets kept the
    // form's sizes, and are scaled only when even the form does not fit.
    qreal factor = 1.0;
    QSize size;
    const qreal formRoom = roomFactor(formSize, frame, available.size());
    if (formRoom >= 1.0) {
        size = shrunk(formSize, formRoom).boundedTo(window->size());
    } else {
        factor = fitFactor(formSize, frame, available.size());
        scaleWidgets(window, factor);
        size = shrunk(formSize, factor);
    }
    const int outerWidth = size.width() + frame.left() + frame.right();
    const int outerHeight = size.height() + frame.top() + frame.bottom();
    window->setGeometry(available.x() + (available.width() - outerWidth) / 2 + frame.left(),
                        available.y() + (available.height() - outerHeight) / 2 + frame.top(), size.width(),
                        size.height());
    return factor;
}

} // namespace windowfit
