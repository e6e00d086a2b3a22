// Translation unit of the Linux deliverables; the subsystems come in whole from their static libraries.
namespace Kestro
{
#ifdef KESTRO_EDITOR
    extern const char* const kBuildFlavour = "editor";
#else
    extern const char* const kBuildFlavour = "template_debug";
#endif
}
