// The numerical kernels: numerically guarded scalar functions over Type.
#ifndef TARVELLE_KERNELS_HPP
#define TARVELLE_KERNELS_HPP
#include "../model/refusal.hpp"
#include "cond.hpp"
#include "log_space.hpp"
#include "bounded_maps.hpp"
#include "log_pnorm.hpp"
#include "densities.hpp"
#include "density_atomics.hpp"
#include "tweedie_rows.hpp"
#include "student_row.hpp"
#include "ordinal_rows.hpp"
#include "delta_rows.hpp"
#include "zi_rows.hpp"
#endif
