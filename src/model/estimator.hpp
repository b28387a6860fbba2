// The estimator switch: maximum likelihood, MSPL, or MSPL's rules and likelihood without its
// penalty.
#ifndef TARVELLE_MODEL_ESTIMATOR_HPP
#define TARVELLE_MODEL_ESTIMATOR_HPP

template <class Type>
void trv_check_estimator(const trv_intake<Type>& in) {
  // Taken as unsigned, so every negative id is refused too.
  if ((unsigned)in.estimator_id > 2u)
    trv_stop("Tarvelle_multi: estimator_id must be 0 (ML), 1 (MSPL), or 2 (internal penalty-off MSPL)");
}

#endif
