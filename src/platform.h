// SPDX-License-Identifier: Apache-2.0
// Every platform header of the module at once, for code that wants them
// all; the module's own files include the one they use.
#ifndef VEK_SRC_PLATFORM_H_
#define VEK_SRC_PLATFORM_H_

#include "platform/annotations.h"
#include "platform/compiler.h"
#include "platform/lock_fault.h"
#include "platform/locks.h"

#endif  // VEK_SRC_PLATFORM_H_
