// A stand-in for a deliverable, for the exports check: the entry only when asked for, and a
// function of its own that the export list must keep inside.
extern "C" int kestro_fixture_inner(int v)
{
    return v + 1;
}

#ifdef KESTRO_FIXTURE_ENTRY
extern "C" __attribute__((visibility("default"))) int kestro_init(int v)
{
    return kestro_fixture_inner(v);
}
#endif
