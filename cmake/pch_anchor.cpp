// The one source of the targets that build the shared precompiled headers
// (cmake/PrecompiledHeaders.cmake); it adds nothing of its own.
