/*
 * Finds the plug-in for an identifier by asking each function family's creator in turn and
 * returning the first object that one of them makes.
 */
#include "formula/functions/function_factory.h"

#include "formula/functions/aggregate_functions.h"
#include "formula/functions/conditional_functions.h"
#include "formula/functions/date_functions.h"
#include "formula/functions/logical_functions.h"
#include "formula/functions/math_functions.h"
#include "formula/functions/reference_functions.h"
#include "formula/functions/text_functions.h"

namespace sheet::formula::functions {

Ptr<IFunctionPlugin> CreateBuiltFunctionPlugin(CAFId id) {
  using Creator = Ptr<IFunctionPlugin> (*)(CAFId);
  // A family is reachable only through this list, so a new one needs its creator added here.
  static constexpr Creator kFamilies[] = {
      CreateMathFunctionPlugin,    CreateAggregateFunctionPlugin, CreateTextFunctionPlugin,
      CreateLogicalFunctionPlugin, CreateReferenceFunctionPlugin, CreateConditionalFunctionPlugin,
      CreateDateFunctionPlugin,
  };
  for (Creator create : kFamilies) {
    // A null answer means that the family does not make this function, and the search goes on.
    if (Ptr<IFunctionPlugin> plugin = create(id)) return plugin;
  }
  return nullptr;
}

}  // namespace sheet::formula::functions
