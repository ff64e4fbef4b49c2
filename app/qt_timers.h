// Numbered periodic timers of a dialog on QTimer, delivered on the user-interface thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>

#include "app/controllers/timers.h"

class QtTimers : public TimerPort {
  public:
    // Ticks call on_tick(id); the timers live as children of owner.
    QtTimers(QObject* owner, std::function<void(int)> on_tick);

    void start_timer(int id, int period_ms) override;
    void stop_timer(int id) override;

  private:
    QObject* m_owner;
    std::function<void(int)> m_onTick;
    std::map<int, QTimer*> m_timers;
};
