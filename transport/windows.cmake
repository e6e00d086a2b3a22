# Windows builds of the transport (filled in as its bodies arrive).
