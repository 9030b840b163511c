#pragma once
// The calendar: hearings, appointments and deadlines, their pages, the
// iCalendar feed and the Google Calendar link.
#include "app/core/module.h"

namespace novatrio {

Module calendar_module();

}  // namespace novatrio
