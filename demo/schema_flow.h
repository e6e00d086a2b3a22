#pragma once

namespace Kestro::Demo
{
    // A fixture project on the engine stand-in: two replicated scenes exported as the schema
    // document, whose objects are printed with their words and each field's type and offset. 0 when
    // both objects come out.
    int runSchemaFlow();
} // namespace Kestro::Demo
