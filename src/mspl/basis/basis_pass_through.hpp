// The one kind of exception that the basis engine lets pass: the caller's own, derived from this
// marker. The engine turns every other exception into a status code and a false result; an
// exception of the caller's (the model's refusal, thrown from TMB's bounds checks inside the engine
// while a template evaluation runs) must unwind to the caller's catch instead.
#ifndef TARVELLE_MSPL_BASIS_PASS_THROUGH_HPP
#define TARVELLE_MSPL_BASIS_PASS_THROUGH_HPP

struct basis_pass_through {};

#endif
