#include "ZvShellProcessor.h"

namespace zv
{
// The product's processor: built from the product description.
ShellProcessor::ShellProcessor() : ShellProcessor (describePlugin()) {}
} // namespace zv

// The framework's plug-in entry: the app and every plug-in format make one shell processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new zv::ShellProcessor();
}
