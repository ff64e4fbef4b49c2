#include "app/qt_timers.h"

#include <utility>

QtTimers::QtTimers(QObject* owner, std::function<void(int)> on_tick)
    : m_owner(owner), m_onTick(std::move(on_tick)) {}

void QtTimers::start_timer(int id, int period_ms) {
    QTimer*& timer = m_timers[id];
    if (!timer) {
        timer = new QTimer(m_owner);
        QObject::connect(timer, &QTimer::timeout, m_owner, [this, id] { m_onTick(id); });
    }
    timer->start(period_ms);  // restarts a running timer, like a timer set again by number
}

void QtTimers::stop_timer(int id) {
    auto it = m_timers.find(id);
    if (it != m_timers.end()) it->second->stop();
}
