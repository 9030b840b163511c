#pragma once
// The billing data of a person as the person form checks them: the country
// and the codes the electronic invoice is delivered by, whose length tells
// a public office (6) from anyone else (7).
#include <string>
#include <vector>

#include "app/core/record_io.h"
#include "app/registry/models_registry.h"
#include "platform/web/request.h"

namespace novatrio {

// Reads the posted country (trimmed, upper-cased, empty is IT) into p.
void apply_nazione(Persona& p, const platform::web::Request& req);

// The refusals of p's country, recipient code and office code, each on
// its field.
std::vector<FieldError> billing_field_errors(const Persona& p);

}  // namespace novatrio
