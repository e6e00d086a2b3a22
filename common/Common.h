#pragma once

// Umbrella header of the foundation library: every public header.

// Memory
#include "common/MemoryManagement/AllocatorInterface.h"
#include "common/MemoryManagement/Allocate.h"

// Helpers
#include "common/Helpers/Spinlock.h"
#include "common/Helpers/Lockguard.h"
#include "common/Helpers/Thread.h"
#include "common/Helpers/MathHelper.h"
#include "common/Helpers/TypeName.h"
#include "common/Helpers/Data.h"
#include "common/Helpers/SmartPointerBase.h"
#include "common/Helpers/SmartPointerInterface.h"
#include "common/Helpers/SharedPointer.h"
#include "common/Helpers/UniquePointer.h"
#include "common/Helpers/Retainable.h"
#include "common/Helpers/TimeUnix.h"

// Printing and logging
#include "common/ToString.h"
#include "common/BaseListener.h"
#include "common/LogFormatOptions.h"
#include "common/Logger.h"
#include "common/Base.h"
#include "common/Helpers/JTime.h"

// Strings (JString, narrow strings, converters):
// #include "common/JString.h"

// Values, custom types and containers (Object, CustomType, JVector, Hashtable, Dictionary):
// #include "common/Object.h"
