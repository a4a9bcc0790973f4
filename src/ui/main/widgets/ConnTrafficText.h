#pragma once

#include "traffic/TrafficDisplay.h"

#include <QWidget>

class QHBoxLayout;

namespace tovi {

// Traffic texts side by side, 4 px apart, each coloured by its direction;
// nothing at all for no parts.
class ConnTrafficText : public QWidget {
    Q_OBJECT
public:
    explicit ConnTrafficText(QWidget *parent = nullptr);
    void setParts(const QList<TrafficDisplay::Part> &parts);
    const QList<TrafficDisplay::Part> &parts() const { return m_parts; }

    static QColor color(TrafficDisplay::Direction d);

private:
    QHBoxLayout *m_layout;
    QList<TrafficDisplay::Part> m_parts;
};

} // namespace tovi
