// Codes shared with R. Fitted objects and R code depend on these numbers: append only, never
// renumber. R refers to them by name (see R/ids.R).
#ifndef TARVELLE_MODEL_IDS_HPP
#define TARVELLE_MODEL_IDS_HPP

// Response families (data item family_id_vec).
enum trv_family_id {
  TRV_FAMILY_GAUSSIAN = 0,
  TRV_FAMILY_BINOMIAL = 1,
  TRV_FAMILY_POISSON = 2,
  TRV_FAMILY_LOGNORMAL = 3,
  TRV_FAMILY_GAMMA = 4,
  TRV_FAMILY_NBINOM2 = 5,
  TRV_FAMILY_TWEEDIE = 6,
  TRV_FAMILY_BETA = 7,
  TRV_FAMILY_BETABINOM = 8,
  TRV_FAMILY_STUDENT = 9,
  TRV_FAMILY_TRUNC_POISSON = 10,
  TRV_FAMILY_TRUNC_NBINOM2 = 11,
  TRV_FAMILY_LOGNORMAL_DELTA = 12,
  TRV_FAMILY_GAMMA_DELTA = 13,
  TRV_FAMILY_ORDINAL_PROBIT = 14,
  TRV_FAMILY_NBINOM1 = 15,
  TRV_FAMILY_MULTINOMIAL = 16,
  TRV_FAMILY_ZI_POISSON = 17,
  TRV_FAMILY_ZI_NBINOM2 = 18,
  TRV_FAMILY_ZI_BINOMIAL = 19,
  TRV_FAMILY_ORDINAL_LOGIT = 20,
  TRV_FAMILY_CENSORED_POISSON = 21,
  TRV_N_FAMILIES = 22
};

// Link codes (data item link_id_vec). 0 is each family's standard link.
enum trv_link_id { TRV_LINK_LOGIT = 0, TRV_LINK_PROBIT = 1, TRV_LINK_CLOGLOG = 2 };
#define TRV_LINK_STANDARD 0

// Estimators (data item estimator_id).
enum trv_estimator_id { TRV_ESTIMATOR_ML = 0, TRV_ESTIMATOR_MSPL = 1, TRV_ESTIMATOR_MSPL_NO_PENALTY = 2 };

// Kinds of the missing predictor (data item mi_family).
enum trv_mi_family_id { TRV_MI_CONTINUOUS = 0, TRV_MI_BINARY = 1, TRV_MI_ORDINAL = 2, TRV_MI_CATEGORICAL = 3 };

#endif
