// The counting vocabulary of the formula engine, taken from the frame.
#pragma once

#include "base/reference_count.h"

namespace sheet::formula {

using base::CReferenceCount;
using base::CReferenceCountImpl;
using base::IReferenceCount;
using base::MakeRef;

template <class T>
using Ptr = base::RefPtr<T>;

}  // namespace sheet::formula
