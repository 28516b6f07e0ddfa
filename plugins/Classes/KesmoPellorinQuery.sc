// The KesmoPellorin query unit: loops the instance with this identifier
// between the loop candidate nearest to the start and end points. See the
// help file for the commands that create and analyse an instance.
KesmoPellorinQuery : AbstractKesmoQuery {

	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, quantize = 0, start = 0, end = 1,
		outputBuffer = -1, fftSettings = #[1024, -1, -1], maxFFTSize = 16384|
		^this.prNewQuery(id,
			[source ? -1, numBands, threshold, quantize, start, end, outputBuffer ? -1],
			fftSettings, maxFFTSize)
	}

	*controlNames {
		^#[\source, \numBands, \threshold, \quantize, \start, \end, \outputBuffer,
			\fftSettings, \fftSettings, \fftSettings, \maxFFTSize]
	}
}
