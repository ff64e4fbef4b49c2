// The application icon of both windows, drawn in code (the same design as orvex-client.svg).
#pragma once

#include <QIcon>

QIcon app_icon();
