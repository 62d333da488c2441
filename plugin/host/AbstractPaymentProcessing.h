/*
 * Declares the pure interface that each payment plug-in implements and the host calls. It covers
 * card payment, change, cancellation, totals, reports, QR-code payment and the plug-in's options.
 * Most operations return a PaymentProcessingAnswer. Q_DECLARE_INTERFACE with the iid below lets
 * the host find this interface on a loaded plug-in object through qobject_cast.
 */
#pragma once

#include "AbstractDocument.h"
#include "EPaymentProcessingOption.h"
#include "PaymentProcessingAnswer.h"
#include "PaymentProcessingRequest.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QtPlugin>

// The host's payment interface. The slot order is the host's binary contract with every
// payment plug-in: never reorder, insert or remove an operation.
class AbstractPaymentProcessing
{
public:
    // Virtual so that deleting a plug-in through this interface runs the plug-in's own destructor.
    virtual ~AbstractPaymentProcessing() = default;

    virtual void init() = 0;
    virtual bool isPaymentEnable(PaymentProcessingRequest::Type type) const = 0;
    // The overload above decides from a request type alone, this one from a whole document.
    virtual bool isPaymentEnable(const QSharedPointer<AbstractDocument>& document) const = 0;
    virtual bool isCancelEnable(PaymentProcessingRequest::Type type) const = 0;
    virtual bool isCheckTotalsEnable() const = 0;
    virtual bool isUsePaymentAsDiscount() const = 0;
    virtual PaymentProcessingAnswer payment(const PaymentProcessingRequest& request) = 0;
    virtual PaymentProcessingAnswer change(const PaymentProcessingRequest& request) = 0;
    virtual PaymentProcessingAnswer cancel(const PaymentProcessingRequest& request) = 0;
    virtual PaymentProcessingAnswer checkTotals(int merchant) = 0;
    virtual PaymentProcessingAnswer checkTotalsByMerchantId(const QString& merchantId) = 0;
    virtual PaymentProcessingAnswer printCopy(int number) = 0;
    virtual PaymentProcessingAnswer printReport() = 0;
    virtual PaymentProcessingAnswer printReportByMerchantId(const QString& merchantId) = 0;
    virtual PaymentProcessingAnswer printShortReport() = 0;
    virtual PaymentProcessingAnswer balance(const QString& account) = 0;
    virtual PaymentProcessingAnswer discountCard() = 0;
    virtual PaymentProcessingAnswer loyaltyCards(const QString& cardNumber) = 0;
    virtual bool checkOption(EPaymentProcessingOption::Option option) const = 0;
    virtual void setOption(EPaymentProcessingOption::Option option, bool on) = 0;
    virtual void cancelCardRequest() = 0;
    virtual QMap<QString, QString> getMessageInfo() const = 0;
    virtual QString getDialogScanMask() const = 0;
    virtual QString getDialogImagePath() const = 0;
    virtual PaymentProcessingAnswer testConnection() = 0;
    virtual PaymentProcessingAnswer demandPinCode() = 0;
    virtual PaymentProcessingAnswer demandQRCode(const PaymentProcessingRequest& request) = 0;
    virtual PaymentProcessingAnswer getPaymentByQRCodeStatus(const QString& id) = 0;
    // The QR-code wait time and the interval between status requests both come from the plug-in,
    // not the host.
    virtual int getWaitPaymentByQRCodeDuration() const = 0;
    virtual int getIntervalBetweenStatusRequests() const = 0;
    virtual void cancelPaymentByQRCodeInQueue(const PaymentProcessingRequest& request) = 0;
    virtual PaymentProcessingAnswer paymentByQRCodeOnPinPad(const PaymentProcessingRequest& request) = 0;
    virtual PaymentProcessingAnswer cancelByQRCodeOnPinPad(const PaymentProcessingRequest& request) = 0;
    virtual void setProcessingDirectory(const QString& directory) = 0;
    virtual bool interruptPayment() = 0;
    virtual int getValutCodeForGetHashedCardNumber() const = 0;
    virtual PaymentProcessingAnswer getHashedCardNumber() = 0;
};

// A plug-in's declared iid must equal this string, or qobject_cast to this interface returns null
// for it.
#define AbstractPaymentProcessing_iid "QuorinPaymentProcessing/1.0"
Q_DECLARE_INTERFACE(AbstractPaymentProcessing, AbstractPaymentProcessing_iid)
