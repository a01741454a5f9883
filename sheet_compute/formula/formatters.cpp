/*
 * Builds the pair of cell formatters, the number formatter first and the date formatter second.
 */
#include "formula/formatters.h"

#include "formula/date_formatter.h"
#include "formula/number_formatter.h"

namespace sheet::formula {

storage::CellFormatters CreateCellFormatters() {
  return {CreateNumberFormatter(), CreateDateFormatter()};
}

}  // namespace sheet::formula
