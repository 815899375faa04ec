// The runtime layer in one include: tasks, runtime, channels, watch and time.
#pragma once

#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"
