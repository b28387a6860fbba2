// The basis engine of the information log-determinant, in one include.  Boost and Eigen
// come in through basis_types.hpp (Boost first); include this before R's headers.
#ifndef TARVELLE_MSPL_BASIS_ENGINE_HPP
#define TARVELLE_MSPL_BASIS_ENGINE_HPP

#include "basis_types.hpp"
#include "basis_select.hpp"
#include "basis_exchange.hpp"
#include "basis_stats.hpp"
#include "basis_utils.hpp"

#endif
