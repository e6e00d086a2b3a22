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
#include "common/JString.h"
#include "common/BaseCharString.h"
#include "common/UTF8String.h"
#include "common/ANSIString.h"
#include "common/ASCIIString.h"
#include "common/Helpers/UTF8Converter.h"
#include "common/Helpers/ANSIConverter.h"
#include "common/Helpers/ASCIIConverter.h"

// Values, custom types and containers
#include "common/TypeCode.h"
#include "common/Object.h"
#include "common/CustomTypeBase.h"
#include "common/CustomType.h"
#include "common/ConfirmAllowed.h"
#include "common/KeyObject.h"
#include "common/ValueObject.h"
#include "common/Containers/SequenceContainer.h"
#include "common/Containers/JVector.h"
#include "common/Containers/AssociativeContainerBase.h"
#include "common/Containers/GenericAssociativeContainerBase.h"
#include "common/Hashtable.h"
#include "common/DictionaryBase.h"
#include "common/Dictionary.h"
