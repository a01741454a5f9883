// The counting vocabulary of the formula engine, taken from the frame.
#pragma once

#include "frame/reference_count.h"

namespace sheet::formula {

using frame::CReferenceCount;
using frame::CReferenceCountImpl;
using frame::IReferenceCount;
using frame::MakeRef;

template <class T>
using Ptr = frame::RefPtr<T>;

}  // namespace sheet::formula
