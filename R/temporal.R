#' Switch on the temporal processes
#'
#' Adds to lists made by [trv_lists()] the items of the temporal processes, built from plain
#' columns:
#'
#' * Occasions of the sites (`series`, `occasion`): the sites are repeated visits of series
#'   (a plot visited each year, say). The standard normal prior of the site scores `z_B` (from
#'   [trv_site_blocks()] with `d_B > 0`) is replaced by a stationary AR(1) from each occasion to the
#'   previous one of its series, with autocorrelation `0.999999 tanh(theta_temporal_phi)`.
#'   With `replicated = TRUE` the Gaussian rows of each site and trait are also scored jointly, the
#'   site's unique effect (log standard deviation `theta_diag_B`) integrated out: every site then
#'   needs at least two observed Gaussian rows of unit weight for every trait.
#' * Dedicated temporal states (`unit`, `time`, one entry per row): every distinct (unit, time)
#'   pair is one state, whose predecessor is the state of the same unit at the latest earlier
#'   time. Along these links `rank` latent processes (loaded by trait) and, with `unique = TRUE`,
#'   one process per trait evolve as unit-variance autoregressions: `structure = "ar1"` raises the
#'   autocorrelation `0.999999 tanh(theta_temporal_time)` to the whole-number gap between the
#'   times, `"ou"` (Ornstein-Uhlenbeck) uses `exp(-exp(theta_temporal_time) * elapsed)`.
#'
#' The innovations `z_temporal` and `q_temporal` are random effects, named in `lists$random`.
#' The states, in the order of the columns of `z_temporal_state` and `q_temporal_state` (reported
#' by the template), are returned in `lists$temporal_states`.
#'
#' @param lists the result of [trv_lists()] (and of [trv_site_blocks()] for the occasion AR(1)).
#' @param series,occasion the series of each site (any labels) and its occasion within the
#'   series (whole numbers; each occasion after the first of its series needs the one before it):
#'   one entry per site, matched to the sites by its names (the labels of `site_id`, or 0 ..
#'   `n_sites` - 1 for numeric ids) and taken in site order when unnamed, which needs numeric or
#'   factor site ids; or one entry per row of the data (the columns of long-format data), the
#'   same on every row of a site. With one row per site (one row per visit), unnamed vectors are
#'   read per row ([trv_lists()] Details); after categorical expansion a row is an observation
#'   given to [trv_lists()] (or a row of the lists).
#' @param replicated replicated temporal likelihood of the Gaussian rows (needs `series`).
#' @param unit,time per row: the unit whose states evolve (any labels) and the time of the row.
#' @param structure `"ar1"` (times in whole steps) or `"ou"` (continuous times).
#' @param rank number of latent temporal processes.
#' @param unique one temporal process per trait.
#' @param loading_start starting value of the loadings' packed diagonal.
#' @return `lists` with the items set, `random` extended and `map` freed for the parameters used.
#' @examples
#' l <- trv_lists(y = rnorm(8), X_fix = matrix(1, 8, 1), trait_id = rep(0:1, 4),
#'                site_id = rep(0:3, each = 2))
#' l <- trv_temporal(l, unit = rep(c("a", "b"), each = 4), time = rep(c(1, 2, 2, 5), each = 2),
#'                   unique = TRUE)
#' l$temporal_states
#' @export
trv_temporal <- function(lists, series = NULL, occasion = NULL, replicated = FALSE, unit = NULL,
                         time = NULL, structure = c("ar1", "ou"), rank = 0, unique = FALSE,
                         loading_start = 0.5) {
  structure <- match.arg(structure)
  if (is.null(series) != is.null(occasion)) stop("series and occasion must be given together")
  if (is.null(unit) != is.null(time)) stop("unit and time must be given together")
  if (replicated && is.null(series)) stop("replicated needs series and occasion")
  if (!is.null(series)) lists <- trv_temporal_occasions(lists, series, occasion, replicated)
  unit <- trv_expand_rows(lists, unit); time <- trv_expand_rows(lists, time)
  if (!is.null(unit)) lists <- trv_temporal_states(lists, unit, time, structure, rank, unique, loading_start)
  lists
}

trv_temporal_occasions <- function(lists, series, occasion, replicated) {
  d <- lists$data
  sites <- trv_lists_ids(lists, "site")
  series <- trv_match_per_level(series, sites, "series")
  occasion <- trv_match_per_level(occasion, sites, "occasion")
  if (anyNA(series) || anyNA(occasion)) stop("series and occasion must not be NA")
  if (!is.numeric(occasion) || any(occasion != round(occasion)))
    stop("occasion must hold whole numbers")
  occasion <- as.double(occasion)
  sid <- match(series, unique(series)) - 1
  trv_check_args(list(trv_check_unique_visits, series, sid, occasion, sites$levels))
  first <- unname(vapply(split(occasion, sid), min, numeric(1))[sid + 1])
  time_index <- occasion - first
  has_before <- paste(sid, time_index - 1) %in% paste(sid, time_index)
  gap <- which(time_index > 0 & !has_before)
  if (length(gap))
    stop("occasion: series ", series[gap[1]], " has occasion ", occasion[gap[1]],
         " but not occasion ", occasion[gap[1]] - 1)
  if (d$use_rr_B != 1 && !replicated)
    stop("series: the occasion AR(1) acts on the site scores; switch them on first ",
         "(trv_site_blocks(d_B > 0)) or set replicated = TRUE")
  if (replicated)
    trv_check_replicated_unique(d$use_diag_B == 1, identical(as.numeric(d$integrate_gaussian_diag_B), 1))
  d$use_temporal_B <- 1
  d$temporal_iid_total <- if (replicated) 0 else 1
  d$temporal_series_id <- as.double(sid)
  d$temporal_time_index <- as.double(time_index)
  d$n_temporal_series <- as.double(max(sid) + 1)
  if (replicated && length(lists$parameters$theta_diag_B) != d$n_traits)
    lists$parameters$theta_diag_B <- numeric(d$n_traits)
  # phi moves the likelihood only through the prior of the site scores.
  if (d$use_rr_B == 1) lists$map$theta_temporal_phi <- NULL
  lists$data <- d
  lists
}

trv_temporal_states <- function(lists, unit, time, structure, rank, unique, loading_start) {
  d <- lists$data
  p <- lists$parameters
  n <- length(d$y); nt <- d$n_traits
  if (length(unit) != n || length(time) != n) stop("unit and time must have one entry per row (", n, ")")
  if (anyNA(unit) || anyNA(time)) stop("unit and time must not be NA")
  if (!is.numeric(time) || !all(is.finite(time))) stop("time must hold finite numbers")
  if (structure == "ar1" && any(time != round(time)))
    stop("time: structure \"ar1\" counts whole steps; use structure \"ou\" for continuous times")
  if (length(rank) != 1 || rank < 0 || rank != round(rank) || rank > nt)
    stop("rank must be a whole number between 0 and n_traits (", nt, ")")
  if (rank == 0 && !unique) stop("rank and unique: the temporal states need rank > 0 or unique = TRUE")
  uid <- match(unit, unique(unit))
  key <- paste(uid, format(time, digits = 17))
  states <- unique(data.frame(uid = uid, time = time, key = key))
  states <- states[order(states$uid, states$time), ]
  S <- nrow(states)
  start <- c(TRUE, states$uid[-1] != states$uid[-S])
  pred <- ifelse(start, -1, seq_len(S) - 2)
  dt <- c(0, diff(states$time))
  dt[start] <- 0
  if (any(dt > .Machine$integer.max)) stop("time: a gap between two times exceeds the integer range")
  d$use_temporal <- 1
  d$temporal_state_id <- as.double(match(key, states$key) - 1)
  d$temporal_predecessor <- as.double(pred)
  d$temporal_gap <- if (structure == "ar1") as.double(dt) else as.double(!start)
  d$temporal_elapsed <- as.double(dt)
  d$n_temporal_states <- as.double(S)
  d$temporal_mode <- 0
  d$temporal_structure <- if (structure == "ar1") 0 else 1
  d$temporal_rank <- as.double(rank)
  d$temporal_unique <- as.double(unique)
  p$theta_temporal_time <- 0
  p$theta_temporal_rr <- if (rank > 0) trv_packed_start(nt, rank, loading_start) else numeric(0)
  p$theta_temporal_diag <- numeric(nt)
  p$z_temporal <- matrix(0, max(1, rank), S)
  p$q_temporal <- matrix(0, nt, S)
  map <- lists$map
  map$theta_temporal_time <- NULL
  off <- function(x) factor(rep(NA, length(x)))
  # Innovations and scales without a process carry no prior and move nothing: fixed.
  if (rank == 0) map$z_temporal <- off(p$z_temporal) else map$z_temporal <- NULL
  if (!unique) {
    map$q_temporal <- off(p$q_temporal)
    map$theta_temporal_diag <- off(p$theta_temporal_diag)
  } else {
    map$q_temporal <- NULL
    map$theta_temporal_diag <- NULL
  }
  random <- setdiff(lists$random, c("z_temporal", "q_temporal"))
  if (rank > 0) random <- c(random, "z_temporal")
  if (unique) random <- c(random, "q_temporal")
  lists$data <- d
  lists$parameters <- p
  lists$map <- map
  lists$random <- unique(random)
  lists$temporal_states <- data.frame(unit = unique(unit)[states$uid], time = states$time,
                                      row.names = NULL)
  lists
}
