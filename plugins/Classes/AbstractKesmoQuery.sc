// The language side shared by the three query units. A unit's inputs are:
// input 0, ignored (always 0); input 1, the instance identifier; then one
// control per parameter value in the plug-in's list order, the FFT settings
// taking three (window, hop, FFT size). The units read each control once
// per block, at the block start.
AbstractKesmoQuery : UGen {

	// The parameter names of the plug-in's list, in order, one entry per
	// unit input after the identifier (fftSettings appears three times).
	*controlNames { ^this.subclassResponsibility(thisMethod) }

	// Builds the unit(s) from the parameter values that precede the FFT
	// settings, the FFT settings as one array of three values, and the
	// maximum FFT size (the last parameter of every list).
	*prNewQuery { |id, leading, fftSettings, maxFFTSize|
		^this.multiNewList(['audio', 0, id] ++ leading
			++ this.prSpreadFFTSettings(fftSettings) ++ [maxFFTSize])
	}

	// [window, hop, FFT size] becomes three scalar inputs, so that the
	// settings never expand into channels. An element that is itself an
	// array expands as any other argument does.
	*prSpreadFFTSettings { |fftSettings|
		if(fftSettings.isKindOf(SequenceableCollection).not or: { fftSettings.size != 3 }) {
			Error("%: fftSettings takes three values, [window, hop, fftSize] "
				"(-1 for the automatic hop or FFT size); got %".format(this.name, fftSettings)).throw
		};
		^fftSettings.asArray
	}

	checkInputs {
		var expected = this.class.controlNames.size + 2;
		if(inputs.size != expected) {
			^"expects % inputs (0, the identifier, % parameter values), got %"
				.format(expected, expected - 2, inputs.size)
		};
		inputs.do { |input, i|
			if(input.rate == \demand) {
				^"arg: '%' is demand rate; the unit reads its inputs once per block".format(this.argNameForInputAt(i))
			}
		};
		^this.checkValidInputs
	}

	argNameForInputAt { |i|
		^case
		{ i == 0 } { nil }
		{ i == 1 } { \id }
		{ this.class.controlNames[i - 2] }
	}
}
