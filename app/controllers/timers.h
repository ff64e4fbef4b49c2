// Numbered periodic timers of a dialog, delivered on the user-interface thread. The Qt dialogs
// back them with QTimer; tests drive them with a fake clock.
#pragma once

class TimerPort {
  public:
    virtual ~TimerPort() = default;
    // Starts (or restarts) timer id with the period; each expiry calls the dialog's tick
    // handler with id. A tick never starts while an earlier tick's handler still runs.
    virtual void start_timer(int id, int period_ms) = 0;
    // Stops timer id; stopping a timer that is not running does nothing.
    virtual void stop_timer(int id) = 0;
};
